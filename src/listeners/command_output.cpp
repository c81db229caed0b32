// Output processing: the result message of a run, XML conversion, the identical-output rule over
// the state file, and the responses of the command handler.
#include <fcntl.h>
#include <nettle/md5.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/io/io.h"

#include "common/io/fd.h"
#include "listeners/command.h"
#include "xmltojson/xmltojson.h"

namespace listeners {

namespace {

errors::Error pathError(std::string_view operation, std::string_view path, int errnum) {
  std::string what(operation);
  what += ' ';
  what += path;
  return io::SysError(what, errnum);
}

std::string parentOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Creates `folder` and its missing parents with `mode` (less the creation mask).
errors::Error createFolders(const std::string& folder, mode_t mode) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? errors::Error{} : pathError("mkdir", folder, ENOTDIR);
  }
  if (errno != ENOENT) return pathError("stat", folder, errno);
  const std::string parent = parentOf(folder);
  if (parent != folder && parent != ".") {
    if (auto err = createFolders(parent, mode)) return err;
  }
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return pathError("mkdir", folder, errno);
  return {};
}

// An exclusive lock on a lock file, held until destruction. Locks belong to the open file
// description, so two descriptors of one process exclude each other as two processes do.
class FileLock {
 public:
  errors::Error Acquire(const std::string& path) {
    io::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return pathError("open", path, errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return pathError("lock", path, errno);
    }
    fd_ = std::move(fd);
    return {};
  }

 private:
  io::UniqueFd fd_;
};

errors::Error readWholeFile(const std::string& path, std::string& out) {
  io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return pathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return pathError("read", path, errno);
    }
  }
}

errors::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The result message's JSON text, made only when it is formatted (the debug line).
struct MessageText {
  const tasking::ScriptPluginReturnMessage& message;
  std::string String() const {
    std::string text;
    tasking::AppendReturnMessageJSON(text, message);
    return text;
  }
};

}  // namespace

// ---- result message ---------------------------------------------------------------------------

tasking::ScriptPluginReturnMessage formResponse(io::Buffer capturedStdout, std::string_view capturedStderr,
                                                std::string_view versionWarning, const errors::Error& err) {
  tasking::ScriptPluginReturnMessage message;
  message.Status = std::string(tasking::kStatusSuccess);
  if (err) {
    message.Stderr = err.Text();
    message.Status = std::string(tasking::kStatusFailed);
  }
  if (!capturedStderr.empty()) {
    if (err) message.Stderr += ". ";
    message.Stderr += capturedStderr;
    message.Status = std::string(tasking::kStatusFailed);
  }
  // The capture itself becomes the text; the warning goes in front of it in place.
  message.Stdout = std::move(capturedStdout);
  message.Stdout.Prepend(versionWarning);
  message.TimestampUTC = timeutil::Time::Now();
  return message;
}

// ---- identical-output rule --------------------------------------------------------------------

std::string outputDigest(std::string_view capturedStdout, std::string_view capturedStderr) {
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

bool applyIdenticalOutputRule(model::ScriptsExecutionDetails& records, std::string_view digest,
                              const tasking::ScriptPluginInputMessage& task) {
  const std::int64_t send = task.Script.SendIdenticalCounter;
  const std::int64_t suppress = task.Script.SuppressIdenticalCounter;
  // The counter of a new cycle, one below the task's. The lowest counter a task can carry wraps
  // round to the highest instead of overflowing; either way every such output is sent.
  const std::int64_t sendLeft = static_cast<std::int64_t>(static_cast<std::uint64_t>(send) - 1);
  for (auto& record : records) {
    if (record.OriginID != task.OriginID) continue;
    if (record.HashOfOutput == digest) {
      if (record.ActualSendIdenticalCounter > 0) {
        --record.ActualSendIdenticalCounter;
        return true;
      }
      if (record.ActualSuppressIdenticalCounter > 0) {
        --record.ActualSuppressIdenticalCounter;
        return false;
      }
    } else {
      record.HashOfOutput = std::string(digest);
    }
    // A changed output, or the end of a cycle: this output is the first sent of a new cycle.
    record.ActualSendIdenticalCounter = sendLeft;
    record.ActualSuppressIdenticalCounter = suppress;
    return true;
  }
  records.push_back(model::ScriptExecutionDetails{task.OriginID, std::string(digest), sendLeft, suppress});
  return true;
}

errors::Error createFileIfNotExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return {};
  io::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd && errno != EEXIST) return pathError("open", path, errno);
  return {};
}

errors::Error writeJSONtoFile(const model::ScriptsExecutionDetails& value, const std::string& path) {
  const std::string text = model::FormatScriptsExecutionDetails(value);
  const std::string temporary = path + ".tmp";
  // A temporary left by a writer killed half-way is stale: writers of this path do not overlap.
  ::unlink(temporary.c_str());
  io::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return pathError("open", temporary, errno);

  errors::Error err;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    // The replacement takes the place of the old file, so it takes its owner and permissions too;
    // a new file keeps what creation gave it (0666 less the creation mask).
    // Only a privileged process may give a file away; when that fails the content still counts
    // more than the owner, so the failure is not reported.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      [[maybe_unused]] const int owned = ::fchown(fd.get(), old.st_uid, old.st_gid);
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) err = pathError("chmod", temporary, errno);
  }
  if (!err) err = writeAll(fd.get(), text, temporary);
  if (!err && ::fsync(fd.get()) != 0) err = pathError("fsync", temporary, errno);
  if (!err && fd.close() != 0) err = pathError("close", temporary, errno);
  if (!err && ::rename(temporary.c_str(), path.c_str()) != 0) err = pathError("rename", temporary, errno);
  if (err) {
    ::unlink(temporary.c_str());
    return err;
  }
  // Make the rename itself durable; the content is already safe either way.
  io::UniqueFd folder(::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return {};
}

std::pair<bool, errors::Error> decideIdenticalOutput(std::string_view digest,
                                                     const tasking::ScriptPluginInputMessage& task,
                                                     std::string_view statePath) {
  const std::string path(statePath);
  // The folder is normally the script base folder, but tasks whose scripts live in a user's home
  // never create it.
  if (auto err = createFolders(parentOf(path), 0700)) return {true, err};
  FileLock lock;
  if (auto err = lock.Acquire(path + std::string(kStateLockSuffix))) return {true, err};
  if (auto err = createFileIfNotExist(path)) return {true, err};
  std::string content;
  if (auto err = readWholeFile(path, content)) return {true, err};

  model::ScriptsExecutionDetails records;
  // Unreadable content would otherwise fail every later run of every script: start afresh.
  const errors::Error parseErr = model::ParseScriptsExecutionDetails(content, records);
  const bool send = applyIdenticalOutputRule(records, digest, task);
  const errors::Error writeErr = writeJSONtoFile(records, path);
  if (parseErr) {
    if (writeErr) {
      return {true, fmt::Errorf("state file %s is not a list of records (%v); replacing it failed: %v", path, parseErr,
                                writeErr)};
    }
    return {true, fmt::Errorf("state file %s is not a list of records (%v); replaced by a fresh one", path, parseErr)};
  }
  if (writeErr) return {true, writeErr};
  return {send, {}};
}

std::pair<bool, errors::Error> validateIdenticalOutputs(std::string_view capturedStdout, std::string_view capturedStderr,
                                                        const tasking::ScriptPluginInputMessage& task) {
  return decideIdenticalOutput(outputDigest(capturedStdout, capturedStderr), task);
}

// ---- conversion and answers -------------------------------------------------------------------

void Command::tryConvertXMLToJSON(std::string_view capturedStdout, tasking::ScriptPluginReturnMessage& result) const {
  // Only a document that reads to its end is converted, and nothing of it is kept here: the
  // objects are made one at a time while the answer is written (from the same text, which reads
  // the same way again), so that they never exist all at once beside the output.
  if (xmltojson::Check(capturedStdout)) return;
  const std::string_view text = result.Stdout;
  const bool inText = !capturedStdout.empty() && capturedStdout.data() >= text.data() &&
                      capturedStdout.data() + capturedStdout.size() <= text.data() + text.size();
  if (inText) {
    const auto start = static_cast<std::size_t>(capturedStdout.data() - text.data());
    result.Result = tasking::ResultValue::FromXML(std::move(result.Stdout), start);
  } else {
    result.Result = tasking::ResultValue::FromXML(io::Buffer(capturedStdout), 0);
  }
  result.Stdout.Clear();
}

Answer Command::performHashComparisonAndOutputConvertation(std::string_view capturedStdout,
                                                           std::string_view capturedStderr,
                                                           const tasking::ScriptPluginInputMessage& task,
                                                           tasking::ScriptPluginReturnMessage& result) const {
  const bool keepState =
      !task.OriginID.empty() && task.Script.SendIdenticalCounter != 0 && task.Script.SuppressIdenticalCounter != 0;
  // The digest is taken first: the captures may view into `result.Stdout`, which the conversion
  // empties.
  std::string digest;
  if (keepState) digest = outputDigest(capturedStdout, capturedStderr);
  if (task.Script.OutputFormatType == "json") tryConvertXMLToJSON(capturedStdout, result);
  if (result.Result.Absent()) result.Result = tasking::ResultValue::EmptyText();

  if (keepState) {
    auto [send, err] = decideIdenticalOutput(digest, task);
    if (err && logger) {
      logger->Error(transactionID, "ErrorvalidateIdenticalOutputs",
                    "identical-output state could not be kept, the output is sent : %v and executionId : %v and "
                    "originId:  %v",
                    err, task.ExecutionID, task.OriginID);
    }
    if (!send) {
      result.Stdout.Clear();
      result.Result = tasking::ResultValue::EmptyText();
    }
  }
  return makeResponse(std::move(result));
}

Answer Command::makeResponse(tasking::ScriptPluginReturnMessage result) const {
  // The whole text exists only for the debug line, and only when that line is written.
  if (logger) logger->Debug(transactionID, "send response for /command: %s", MessageText{result});
  const std::string_view brokerPath = cfg ? std::string_view(cfg->AgentPath.Data) : std::string_view();
  auto response = createResponseBody(std::string(), brokerPath, "true", 200, transactionID);
  // No Content-Length: the body is written after the head, escaped straight from the captured
  // output through the exchange's bounded buffer, so that it never exists whole.
  response->Body = nullptr;
  response->WriteBody = [message = std::make_shared<const tasking::ScriptPluginReturnMessage>(std::move(result))](
                            io::Sink& out) { return tasking::WriteReturnMessageJSON(out, *message); };
  return {std::move(response), {}};
}

Answer Command::errorResponse(errors::Error err) const {
  auto response = createResponseBody(err.Text(), "/errors", "true", 500, transactionID);
  return {std::move(response), std::move(err)};
}

ResponsePtr createResponseBody(std::string body, std::string_view brokerPath, std::string_view persistData,
                               protocol::ResponseStatus status, std::string_view transactionID) {
  auto response = protocol::NewResponse();
  response->Status = status;
  response->Headers.SetKeyValue(protocol::HeaderContentType, "text/json");
  if (!brokerPath.empty()) response->Headers.SetKeyValue(protocol::HeaderPluginBrokerPath, std::string(brokerPath));
  if (!persistData.empty()) response->Headers.SetKeyValue(protocol::HeaderPluginPersistData, std::string(persistData));
  response->Headers.SetKeyValue(protocol::HeaderRequestID, std::string(transactionID));
  response->TransactionID = std::string(transactionID);
  response->Body = std::make_shared<io::StringReader>(std::move(body));
  return response;
}

}  // namespace listeners
