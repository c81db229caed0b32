// Script preparation: the task's folder, its executor record, writing the body and cleaning up.

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <random>

#include "common/exec/process/process.h"
#include "common/fsas/fsas.h"
#include "common/runtime/util/util.h"
#include "listeners/command.h"

namespace listeners {

namespace {

// The base folder of every script folder outside a logged-in user's home, relative to the
// process's working folder.
constexpr std::string_view kBaseFolder = "../tmp/scripting";
// Attempts at a fresh script folder name before giving up on a folder that is full of them.
constexpr int kMaxNameAttempts = 10000;

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Joins path elements with "/" (empty elements are left out) and cleans the result.
std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(e);
  }
  return joined.empty() ? std::string() : util::CleanPath(joined);
}

// The folder part of a path: everything before its last separator ("/" for a top-level entry).
std::string parentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool parseId(std::string_view text, std::uint32_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// A fresh random number for a folder name, from the kernel's generator.
std::uint32_t randomNumber() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  std::random_device device;
  return static_cast<std::uint32_t>(device());
}

errors::Error withStep(const errors::Error& cause, std::string_view step) {
  return errors::New(cause.Text() + " ; " + std::string(step));
}

}  // namespace

bool isBashForLoggedInUser(const tasking::ScriptPluginInputMessage& task) {
  return task.Script.ExecutionContext == tasking::kContextLoggedInUser && toLower(task.Script.Executor) == "bash";
}

std::vector<std::string> replaceFileDirInArgs(const std::vector<std::string>& args, std::string_view filedir) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& arg : args) out.push_back(replaceAll(arg, model::kFileDirPlaceholder, filedir));
  return out;
}

std::vector<std::string> loggedInUserNames(std::string_view whoOutput) {
  constexpr std::string_view kBlanks = " \t\v\f\r";
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos <= whoOutput.size()) {
    std::size_t end = whoOutput.find('\n', pos);
    if (end == std::string_view::npos) end = whoOutput.size();
    std::string_view line = whoOutput.substr(pos, end - pos);
    std::size_t start = line.find_first_not_of(kBlanks);
    if (start != std::string_view::npos) {
      std::size_t stop = line.find_first_of(kBlanks, start);
      names.emplace_back(line.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
    }
    pos = end + 1;
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::pair<std::vector<std::string>, errors::Error> listLoggedInUsers() {
  process::Options options;
  options.program = "who";
  std::string out;
  std::string err;
  process::Outcome outcome = process::Run(options, out, err);
  if (auto failure = outcome.Err()) return {{}, fmt::Errorf("failed to execute 'who' command: %v", failure)};
  return {loggedInUserNames(out), {}};
}

std::pair<users::User, errors::Error> getCurrentUserForTempDir() {
  auto [names, err] = listLoggedInUsers();
  if (err) return {users::User{}, err};
  if (names.empty()) return {users::User{}, errors::New("no logged-in user found")};
  users::User user;
  if (auto lookupErr = users::LookupUser(names.front(), user)) return {users::User{}, lookupErr};
  return {std::move(user), {}};
}

Preparation createScriptArguments(const tasking::ScriptPluginInputMessage& task) {
  Preparation result;
  const std::string name = toLower(task.Script.Executor);
  const auto& catalogue = model::ExecutorCatalogue();
  auto entry = catalogue.find(name);
  if (entry == catalogue.end()) {
    result.err = errors::New("interpreter not implemented");
    return result;
  }

  // In a user's home every step runs with that user's own file-system identity and refuses
  // links: the user owns the home and can rearrange it between our steps, so a path-based step
  // of the plugin's account could be redirected onto any file of the machine.
  std::string base(kBaseFolder);
  fsas::Tree tree;
  bool userFolder = false;
  if (isBashForLoggedInUser(task)) {
    auto [user, lookupErr] = getCurrentUserForTempDir();
    fsas::Identity identity;
    if (!lookupErr && parseId(user.Uid, identity.uid) && parseId(user.Gid, identity.gid)) {
      base = joinPath({user.HomeDir, "tmp", "scripting"});
      tree = fsas::Tree(identity, user.HomeDir);
      userFolder = true;
      result.user = std::move(user);
    }
  }
  const mode_t folderMode = userFolder ? 0755 : 0700;

  struct stat st;
  errors::Error baseErr = tree.Stat(base, st);
  if (baseErr && errors::ErrnoOf(baseErr) == ENOENT) {
    const std::string parent = parentOf(base);
    errors::Error parentErr = tree.Stat(parent, st);
    if (parentErr && errors::ErrnoOf(parentErr) == ENOENT) {
      if (auto err = tree.MkdirAll(parent, folderMode)) {
        result = Preparation{};
        result.err = withStep(err, "error while creating folder");
        return result;
      }
    }
    // Another plugin process may make the same folder at the same moment; finding it made is
    // as good as making it (what is in the way otherwise fails the next step).
    if (auto err = tree.Mkdir(base, folderMode); err && errors::ErrnoOf(err) != EEXIST) {
      result = Preparation{};
      result.err = withStep(err, "error while creating folder");
      return result;
    }
  }

  // mkdir is the atomic existence check: a name that exists already is drawn again.
  std::string folder;
  for (int attempt = 1;; ++attempt) {
    folder = base + "/scripts" + std::to_string(randomNumber());
    errors::Error err = tree.Mkdir(folder, 0700);
    if (!err) break;
    if (errors::ErrnoOf(err) == EEXIST && attempt < kMaxNameAttempts) continue;
    result = Preparation{};
    result.err = withStep(err, "error while creating script");
    return result;
  }
  if (userFolder) (void)tree.Chmod(folder, 0755);
  const std::string filedir = folder + "/";

  const model::Executor& tpl = entry->second;
  model::Executor& executor = result.executor;
  executor.ScriptFileName = replaceAll(tpl.ScriptFileName, model::kFileDirPlaceholder, filedir);
  executor.ScriptVersBody = replaceAll(tpl.ScriptVersBody, model::kFileDirPlaceholder, filedir);
  executor.AbsolutePath = name;
  if (name == "powershell") {
    const std::string_view context =
        task.Script.ExecutionContext.empty() ? tasking::kContextSystem : std::string_view(task.Script.ExecutionContext);
    const auto& runRows = model::PowershellScriptArguments();
    const auto& checkRows = model::PowershellValidationArguments();
    if (auto row = runRows.find(context); row != runRows.end()) {
      executor.ScriptArguments = replaceFileDirInArgs(row->second, filedir);
    }
    if (auto row = checkRows.find(context); row != checkRows.end()) {
      executor.ValidationScriptArguments = replaceFileDirInArgs(row->second, filedir);
    }
    executor.OldScriptVersBody = replaceAll(tpl.OldScriptVersBody, model::kFileDirPlaceholder, filedir);
  } else if (name == "bash") {
    executor.ScriptArguments = replaceFileDirInArgs(tpl.ScriptArguments, filedir);
    executor.ValidationScriptArguments = replaceFileDirInArgs(model::BashValidationArguments(), filedir);
  } else {
    executor.ScriptArguments = replaceFileDirInArgs(tpl.ScriptArguments, filedir);
  }
  executor.fileSystem = tree;
  return result;
}

std::pair<model::Executor, errors::Error> Command::writeFile(const model::Executor& executor,
                                                             const tasking::ScriptPluginInputMessage& task) const {
  const bool executable = isBashForLoggedInUser(task);
  const mode_t mode = executable ? 0755 : 0644;
  model::Executor current = executor;
  if (auto err = current.fileSystem.WriteFile(current.ScriptFileName, task.Script.Body, mode)) return {current, err};

  errors::Error remembered;
  struct stat st;
  if (auto err = current.fileSystem.Stat(current.ScriptFileName, st)) {
    if (errors::ErrnoOf(err) == ENOENT) {
      logger->Debug(transactionID, "File does not exist, to retry write file");
      Preparation fresh = createScriptArguments(task);
      if (fresh.err) return {current, fresh.err};
      // The vanished file's folder is ours and would be left behind: the handler cleans up the
      // fresh one only.
      (void)current.fileSystem.RemoveDir(parentOf(current.ScriptFileName));
      current = std::move(fresh.executor);
      if (auto writeErr = current.fileSystem.WriteFile(current.ScriptFileName, task.Script.Body, mode)) {
        return {current, writeErr};
      }
    } else {
      remembered = err;
    }
  }

  if (executable) {
    if (auto err = current.fileSystem.Chmod(current.ScriptFileName, 0755)) {
      logger->Warn(transactionID, "Failed to set executable permissions for script file %s: %v",
                   current.ScriptFileName, err);
    } else {
      logger->Debug(transactionID, "Set executable permissions (755) for bash script: %s", current.ScriptFileName);
    }
  }
  return {current, remembered};
}

void Command::cleanup(const model::Executor& executor) const {
  if (auto err = executor.fileSystem.Remove(executor.ScriptFileName)) {
    logger->Debug(transactionID, "failed to remove file, error: %v", err);
  }
  const std::size_t slash = executor.ScriptFileName.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : executor.ScriptFileName.substr(0, slash);
  if (auto err = executor.fileSystem.RemoveDir(folder)) {
    logger->Debug(transactionID, "failed to remove folder, error: %v", err);
  }
}

}  // namespace listeners
