// The only translation unit that includes the command-line library: it is slow to compile.

#include "app/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <CLI/CLI.hpp>

#include "support/timeutil/time.h"
#include "app/version.h"

namespace app {

namespace {

/// Standard output for the frame; closing it ends it (EndStandardOutput).
class StandardOutput final : public io::WriteCloser {
 public:
  errors::Error Write(std::string_view data) override { return io::FdWriter(STDOUT_FILENO).Write(data); }
  errors::Error Close() override { return EndStandardOutput(); }
};

enum class Chosen { Nothing, Version, Default };

// The positional arguments of a command line the frame would hand to the default action
// unchanged: no arguments at all, or a first argument that is neither a flag nor a command name
// (from the first positional on, everything is a plain argument). Empty when the frame has to
// parse. Building the frame and the metadata it shows costs more than the rest of start-up, and
// every task the broker starts takes this way.
std::optional<std::vector<std::string>> plainArguments(const std::vector<std::string>& args) {
  if (args.size() <= 1) return std::vector<std::string>{};
  const std::string& first = args[1];
  if (first == "Version" || (!first.empty() && first.front() == '-')) return std::nullopt;
  return std::vector<std::string>(args.begin() + 1, args.end());
}

}  // namespace

errors::Error EndStandardOutput() {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) {
    if (::close(STDOUT_FILENO) != 0 && errno != EBADF) return errors::SysError("close standard output", errno);
    return {};
  }
  int rc;
  do {
    rc = ::dup2(null, STDOUT_FILENO);
  } while (rc < 0 && errno == EINTR);
  int dupErrno = errno;
  ::close(null);
  if (rc < 0) return errors::SysError("close standard output", dupErrno);
  return {};
}

std::vector<std::string> Args(int argc, const char* const* argv) {
  std::vector<std::string> args;
  if (argv == nullptr) return args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  return args;
}

errors::Error RunCommandLine(const Execute& action, const std::vector<std::string>& args) {
  return RunCommandLine(action, args, FrameOptions{});
}

errors::Error RunCommandLine(const Execute& action, const std::vector<std::string>& args,
                             const FrameOptions& options) {
  if (!options.alwaysParse) {
    if (std::optional<std::vector<std::string>> positionals = plainArguments(args)) {
      if (!action) return errors::New("no default action");
      return action(*positionals);
    }
  }

  MetadataSource& source = options.metadata != nullptr ? *options.metadata : ProcessMetadata();
  StandardOutput standardOutput;
  io::WriteCloser& out = options.out != nullptr ? *options.out : standardOutput;

  const Metadata& md = source.Get();
  const StringFileInfo& info = md.StringFileInfo;

  Chosen chosen = Chosen::Nothing;
  std::vector<std::string> positionals;
  std::vector<std::string> versionArgs;
  std::string text;  // help or version text the frame itself prints
  errors::Error frameErr;
  try {
    CLI::App frame(info.Description, info.Filename);
    frame.set_version_flag("-v,--version", info.Filename + " version " + info.ProductVersion,
                           "Print the version and exit");
    frame.footer("Compiled: " + timeutil::FormatRFC3339Nano(md.CompiledOn) +
                 (info.Copyright.empty() ? std::string() : "\n" + info.Copyright));
    frame.add_option("args", positionals, "Arguments for the default action (configuration path first)");

    CLI::App* version = frame.add_subcommand("Version", "Binary Version Information");
    if (!info.ProductName.empty()) version->group(info.ProductName);  // an empty group hides it
    // The command takes no arguments of its own; it ignores plain ones but not unknown flags.
    version->add_option("args", versionArgs, "Ignored by this command");
    version->positionals_at_end(false);

    // A command name is looked for at every position unless the frame stops doing so after the
    // first positional argument: only that one may select "Version", so "plugin cfg.json
    // Version" runs the default action with both arguments.
    frame.positionals_at_end(true);

    std::vector<std::string> reversed;
    if (!args.empty()) reversed.assign(args.rbegin(), args.rend() - 1);
    try {
      frame.parse(std::move(reversed));
      chosen = version->parsed() ? Chosen::Version : Chosen::Default;
    } catch (const CLI::CallForHelp&) {
      text = frame.help();
    } catch (const CLI::CallForAllHelp&) {
      text = frame.help("", CLI::AppFormatMode::All);
    } catch (const CLI::CallForVersion& e) {
      text = std::string(e.what()) + "\n";
    }
  } catch (const CLI::Error& e) {
    frameErr = errors::New(e.what());
  }
  if (frameErr) return frameErr;
  if (!text.empty()) return out.Write(text);

  // The actions run outside the frame's exception handling: their own failures travel as errors,
  // and anything they throw is a crash for the caller's recovery, not a usage error.
  switch (chosen) {
    case Chosen::Version: {
      errors::Error err = WriteVersion(out, source);
      (void)out.Close();
      return err;
    }
    case Chosen::Default:
      if (!action) return errors::New("no default action");
      return action(positionals);
    case Chosen::Nothing:
      break;
  }
  return {};
}

}  // namespace app
