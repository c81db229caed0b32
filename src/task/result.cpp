#include "task/result.h"

#include <nettle/md5.h>

#include <cstdint>
#include <utility>

#include "process/termination.h"
#include "identical/state_file.h"
#include "xmltojson/xmltojson.h"

namespace task {

TaskResult BuildResult(const task::ScriptPluginInputMessage& task, StepResult step, std::string_view context,
                       std::string_view executedBy) {
  TaskResult result;
  task::ScriptPluginReturnMessage& m = result.message;
  m.Status = std::string(step.Failed() ? task::kStatusFailed : task::kStatusSuccess);
  // The captures themselves become the outputs; what stands in front of them (the error's text,
  // the warning) stays apart until the message is written.
  if (step.error) m.Stderr.lead = step.stderrText.empty() ? step.error.Text() : step.error.Text() + ". ";
  m.Stderr.capture = std::move(step.stderrText);
  m.Stdout.lead = std::move(step.versionWarning);
  m.Stdout.capture = std::move(step.stdoutText);
  m.TimestampUTC = timeutil::Time::Now();
  m.ExecutionID = task.ExecutionID;
  m.OriginID = task.OriginID;
  m.ErrorCategory = std::move(step.errorCategory);
  m.ExecutionContext = std::string(context);
  m.ExecutedBy = std::string(executedBy);
  result.keepState = !step.crashed;
  return result;
}

std::string OutputDigest(std::string_view capturedStdout, std::string_view capturedStderr) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, capturedStdout.size(), reinterpret_cast<const std::uint8_t*>(capturedStdout.data()));
  md5_update(&ctx, capturedStderr.size(), reinterpret_cast<const std::uint8_t*>(capturedStderr.data()));
  std::uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * MD5_DIGEST_SIZE);
  for (std::uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0f];
  }
  return text;
}

void ConvertXMLOutput(task::ScriptPluginReturnMessage& message) {
  // Only a document that reads to its end is converted, and nothing of it is kept here: the
  // objects are made one at a time while the answer is written (from the same text, which reads
  // the same way again), so that they never exist all at once beside the output, and nothing of
  // a conversion that fails late reaches the wire.
  if (xmltojson::Check(message.Stdout.capture)) return;
  message.Result = task::ResultValue::FromXML(std::move(message.Stdout.capture));
  message.Stdout.Clear();
}

void ApplyOutputRules(const TaskContext& ctx, const task::ScriptPluginInputMessage& task, TaskResult& result,
                      process::Deadline lockDeadline) {
  task::ScriptPluginReturnMessage& m = result.message;
  const bool keepState = result.keepState && !task.OriginID.empty() && task.Script.SendIdenticalCounter != 0 &&
                         task.Script.SuppressIdenticalCounter != 0;
  // The digest is taken first: the conversion moves the capture into the result.
  std::string digest;
  if (keepState) digest = OutputDigest(m.Stdout.capture, m.Stderr.capture);
  if (task.Script.OutputFormatType == "json") ConvertXMLOutput(m);
  if (m.Result.Absent()) m.Result = task::ResultValue::EmptyText();
  if (!keepState) return;
  if (const int sig = process::TerminationPending()) {
    ctx.logger->Warn(ctx.transactionID, "identical-output state not kept: %v", process::TerminationError(sig));
    return;
  }

  auto send =
      identical::DecideIdenticalOutput(ctx.StatePath(), digest,
                                       identical::IdenticalOutputTask{task.OriginID, task.Script.SendIdenticalCounter,
                                                                      task.Script.SuppressIdenticalCounter},
                                       identical::StateAccess{lockDeadline, process::TerminationFd()}, &result.sent);
  if (!send) {
    ctx.logger->Error(ctx.transactionID, "ErrorvalidateIdenticalOutputs",
                      "identical-output state could not be kept, the output is sent : %v and executionId : %v and "
                      "originId:  %v",
                      send.Err(), task.ExecutionID, task.OriginID);
  } else if (!*send) {
    m.Stdout.Clear();
    m.Result = task::ResultValue::EmptyText();
  }
}

std::function<void(bool whole)> SettleSentOutput(const TaskContext& ctx, const task::ScriptPluginInputMessage& task,
                                                 TaskResult& result) {
  if (!result.sent) return {};
  identical::SentOutput sent = std::move(*result.sent);
  result.sent.reset();
  return [ctx, executionID = task.ExecutionID, sent = std::move(sent)](bool whole) {
    if (whole) return;
    // No interruption: this runs after the answer, typically because a request to end the plugin
    // cut it short, and that request stays pending.
    identical::StateAccess access;
    access.lockDeadline = std::chrono::steady_clock::now() + kTakeBackLockWait;
    if (auto err = identical::TakeBackSentOutput(ctx.StatePath(), sent, access)) {
      ctx.logger->Error(ctx.transactionID, "ErrorvalidateIdenticalOutputs",
                        "the answer did not reach the broker whole and its output could not be put back, the next "
                        "identical output may be suppressed : %v and executionId : %v and originId:  %v",
                        err, executionID, sent.written.OriginID);
      return;
    }
    ctx.logger->Info(ctx.transactionID,
                     "the answer did not reach the broker whole: its output is not counted as sent, executionId : %v "
                     "and originId:  %v",
                     executionID, sent.written.OriginID);
  };
}

}  // namespace task
