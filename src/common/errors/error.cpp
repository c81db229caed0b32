#include "common/errors/error.h"

#include "common/fmt/format.h"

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

void ErrorDetail::Format(std::string& out, const fmt::Spec& spec) const {
  if (spec.verb == 'v' || spec.verb == 's') {
    out += Text();
  } else {
    fmt::AppendBadVerb(out, spec, "error", Text());
  }
}

std::string Error::Text() const { return detail_ ? detail_->Text() : std::string(); }

Error New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

}  // namespace errors
