#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/errors/error.h"
#include "support/io/io.h"
#include "app/metadata.h"

namespace app {

/// A frame action: gets the positional arguments the frame left after its own parsing.
using Execute = std::function<errors::Error(const std::vector<std::string>& args)>;

/// What the frame writes to and reads its metadata from. Defaults are the process's: standard
/// output (help, the version flag's text and the `Version` command's record; closed after the
/// `Version` command) and the process-wide metadata. Tests hand in their own.
struct FrameOptions {
  io::WriteCloser* out = nullptr;
  MetadataSource* metadata = nullptr;
  /// Parse with the frame even a command line of plain arguments, which otherwise goes to the
  /// default action without building the frame (the same choice, made cheaply).
  bool alwaysParse = false;
};

/// Builds the command-line frame from the metadata and runs it over `args`, the process's whole
/// argument vector (program name first).
///
/// Flags before the first positional argument are the frame's: -h/--help prints the help text,
/// -v/--version the product version; either ends the run without an error. Any other flag is the
/// frame's error. When the first positional argument is "Version", the `Version` command writes
/// the version record and closes the output; otherwise `action` runs with every positional
/// argument, and from the first positional on everything (a later "Version" or "--help"
/// included) is a plain argument. Gives the error of the frame or of the action that ran.
/// Neither the frame nor the metadata is made when the first argument is plain: the default
/// action then runs at once with the same arguments the frame would give it.
errors::Error RunCommandLine(const Execute& action, const std::vector<std::string>& args);
errors::Error RunCommandLine(const Execute& action, const std::vector<std::string>& args,
                             const FrameOptions& options);

/// Ends standard output for good: the null device takes descriptor 1, so that the reader at the
/// other end sees the end of the stream and no file opened later is handed descriptor 1 (and
/// with it whatever is later written to "standard output"); when the null device cannot be
/// opened, descriptor 1 is closed instead.
errors::Error EndStandardOutput();

/// The process's argument vector as `RunCommandLine` takes it.
std::vector<std::string> Args(int argc, const char* const* argv);

}  // namespace app
