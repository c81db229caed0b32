#include <signal.h>

#include <cstring>

#include "process/process.h"

namespace process {

std::string SignalText(int signal) {
  // Descriptions of the classic signals; the real-time ones have none worth showing.
  const char* desc = signal > 0 && signal < SIGRTMIN ? ::sigdescr_np(signal) : nullptr;
  if (desc == nullptr) return "signal " + std::to_string(signal);
  std::string text(desc);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

errors::Error Outcome::Err() const {
  if (startError) return startError;
  if (waitError) return waitError;
  if (outputLost) return outputLost;
  if (signal > 0) return errors::New("signal: " + SignalText(signal) + (coreDumped ? " (core dumped)" : ""));
  if (exited && exitStatus != 0) return errors::New("exit status " + std::to_string(exitStatus));
  return {};
}

}  // namespace process
