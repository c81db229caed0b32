#pragma once

#include <utility>

#include "support/errors/result.h"

namespace testsupport {

/// A result as (value, error): the value default-made when there is none. For tests that check
/// both sides with a structured binding.
template <class T>
std::pair<T, errors::Error> Split(errors::Result<T> result) {
  if (!result) return {T{}, result.Err()};
  return {std::move(*result), errors::Error{}};
}

}  // namespace testsupport
