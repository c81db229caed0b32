#include "support/errors/exception.h"

#include <boost/stacktrace.hpp>

#include "support/errors/image.h"

namespace errors {

namespace {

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

Error newException(std::string code, Error cause, std::optional<Data> data, const void* from) {
  return Error(std::make_shared<Exception>(std::move(code), std::move(cause), captureFrom(from), std::move(data)));
}

}  // namespace

[[gnu::noinline]] Error New(std::string code, Error cause) {
  const void* from = __builtin_extract_return_addr(__builtin_return_address(0));
  return newException(std::move(code), std::move(cause), std::nullopt, from);
}

[[gnu::noinline]] Error NewWithData(std::string code, Error cause, Data data) {
  const void* from = __builtin_extract_return_addr(__builtin_return_address(0));
  return newException(std::move(code), std::move(cause), std::move(data), from);
}

std::string StackAddresses(const Error& err) {
  std::string out;
  for (auto ex = err.As<Exception>(); ex != nullptr; ex = ex->Cause().As<Exception>()) {
    for (const void* address : ex->Stack()) {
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

}  // namespace errors
