#include "support/errors/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/errors/result.h"

namespace errors {

namespace {

class TextError final : public ErrorDetail {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

std::string Error::Text() const { return detail_ ? detail_->Text() : std::string(); }

Error New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

std::string SystemError::Text() const {
  std::string text = what_;
  if (!text.empty()) text += ": ";
  text += std::strerror(errnum_);
  return text;
}

Error SysError(std::string what, int errnum) {
  return Error(std::make_shared<SystemError>(std::move(what), errnum));
}

int ErrnoOf(const Error& err) {
  auto detail = err.As<SystemError>();
  return detail ? detail->Errno() : 0;
}

void AbortOnMissingValue(const Error& err) noexcept {
  std::string text;
  try {
    text = err.Text();
  } catch (...) {
  }
  std::fprintf(stderr, "errors::Result: value read from a result that holds an error: %s\n", text.c_str());
  std::abort();
}

}  // namespace errors
