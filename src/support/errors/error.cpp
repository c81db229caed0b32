#include "support/errors/error.h"

#include <cstring>

#include "support/format/format.h"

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

void ErrorDetail::Format(std::string& out, const format::Spec& spec) const {
  if (spec.verb == 'v' || spec.verb == 's') {
    out += Text();
  } else {
    format::AppendBadVerb(out, spec, "error", Text());
  }
}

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

}  // namespace errors
