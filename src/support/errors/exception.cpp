#include "support/errors/exception.h"

#include <boost/stacktrace.hpp>

#include "support/errors/image.h"
#include "support/format/format.h"

namespace exception {

namespace {

class exceptionImpl final : public Exception {
 public:
  exceptionImpl(std::string code, errors::Error inner, Stack callers, std::optional<exception::Data> data)
      : errorCode(std::move(code)), inner(std::move(inner)), callers(std::move(callers)), data(std::move(data)) {}

  std::string Error() const override { return errorCode; }
  const std::optional<exception::Data>& GetData() const override { return data; }
  std::string GetErrorCode() const override { return errorCode; }
  errors::Error GetInnerError() const override { return inner; }
  const Stack& GetStack() const override { return callers; }

  void Format(std::string& out, const format::Spec& spec) const override {
    if (spec.verb == 's') {
      out += errorCode;
      out += '\n';
      return;
    }
    if (spec.verb != 'v') return;
    format::Spec sub;
    sub.verb = 'v';
    sub.plus = spec.plus;
    out += errorCode;
    out += '\n';
    if (data && !data->empty()) {
      out += "\tdata-";
      format::FormatValue(out, sub, *data);
      out += '\n';
    }
    for (std::size_t i = 0; i < callers.size() && (i == 0 || spec.plus); ++i) AppendFrame(out, callers[i]);
    if (inner) {
      format::FormatError(out, sub, inner);
      out += '\n';
    }
  }

 private:
  std::string errorCode;
  errors::Error inner;
  Stack callers;
  std::optional<exception::Data> data;
};

// Frame counting by "skip N" breaks as soon as the optimiser inlines or tail-calls one of the
// helpers, so the capture instead looks for `from`, the return address of the public entry point,
// which is by construction an address inside the function that called it.
[[gnu::noinline]] Stack captureFrom(const void* from) {
  constexpr std::size_t kSlack = 8;  // frames of this helper and its callers inside this file
  boost::stacktrace::stacktrace trace(0, kMaxFrames + kSlack);
  const auto& frames = trace.as_vector();
  std::size_t first = 0;
  while (first < frames.size() && first < kSlack && frames[first].address() != from) ++first;
  if (first == frames.size() || first == kSlack) first = 0;
  Stack stack;
  for (std::size_t i = first; i < frames.size() && stack.size() < kMaxFrames; ++i) {
    stack.push_back(reinterpret_cast<const void*>(frames[i].address()));
  }
  return stack;
}

errors::Error newException(std::string code, errors::Error cause, std::optional<exception::Data> data,
                           const void* from) {
  return errors::Error(
      std::make_shared<exceptionImpl>(std::move(code), std::move(cause), captureFrom(from), std::move(data)));
}

}  // namespace

[[gnu::noinline]] errors::Error New(std::string code, errors::Error cause) {
  const void* from = __builtin_extract_return_addr(__builtin_return_address(0));
  return newException(std::move(code), std::move(cause), std::nullopt, from);
}

[[gnu::noinline]] errors::Error NewWithData(std::string code, errors::Error cause, exception::Data data) {
  const void* from = __builtin_extract_return_addr(__builtin_return_address(0));
  return newException(std::move(code), std::move(cause), std::move(data), from);
}

std::string StackAddresses(const errors::Error& err) {
  std::string out;
  for (auto ex = err.As<Exception>(); ex != nullptr; ex = ex->GetInnerError().As<Exception>()) {
    for (const void* address : ex->GetStack()) {
      if (!out.empty()) out += ' ';
      // A return address may already belong to the statement after the call (an inlined
      // destructor, say); one byte back lies inside the call instruction.
      out += ResolvableAddress(static_cast<const char*>(address) - 1);
    }
  }
  return out;
}

void AppendFrame(std::string& out, const void* address) {
  boost::stacktrace::frame frame(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(address));
  std::string name = frame.name();
  std::string file = frame.source_file();
  std::size_t line = file.empty() ? 0 : frame.source_line();
  out += "\t\t";
  out += name.empty() ? "unknown" : name;
  out += "\n\t";
  out += file.empty() ? "unknown" : file;
  out += ':';
  out += std::to_string(line);
  out += '\n';
}

}  // namespace exception
