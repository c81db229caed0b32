#include "logger/context.h"

namespace contextutil {

Context Context::WithValue(Key key, std::any value) const {
  Context out;
  out.head_ = std::make_shared<const Node>(Node{head_, key, std::move(value)});
  return out;
}

const std::any* Context::Value(const Key& key) const {
  for (const Node* node = head_.get(); node != nullptr; node = node->parent.get()) {
    if (node->key == key) return &node->value;
  }
  return nullptr;
}

}  // namespace contextutil
