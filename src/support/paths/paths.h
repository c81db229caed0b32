#pragma once

#include <string>
#include <string_view>

namespace paths {

/// The final element of the program's path as started (the first command-line word). Read from
/// the C library's record of argv[0] on first use, /proc/self/cmdline when that is empty; cached
/// for the life of the process. Usable before main (static initialisation) and needs no hook.
const std::string& ProgramName();
/// The directory part of that path, cleaned ("." when the program was started by a bare name).
const std::string& ProgramDirectory();

/// The directory and final element of a program path as started: "/opt/bin/x" gives
/// {"/opt/bin", "x"}, "x" gives {".", "x"}, "./x" gives {".", "x"}.
struct ProgramPath {
  std::string directory;
  std::string name;
};
ProgramPath SplitProgramPath(std::string_view argv0);

/// Cleans a path lexically: repeated separators, "." elements and "dir/.." pairs are removed, a
/// rooted path stays rooted ("/.." is "/"); the empty path becomes ".".
std::string CleanPath(std::string_view path);
/// The folder part of a path, not cleaned: everything before its last separator, "." when there
/// is none and "/" for an entry of the root.
std::string Dir(std::string_view path);
/// Joins two path parts with one separator and cleans the result; empty parts are skipped.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace paths
