#!/usr/bin/env bash
# The build lists its source files by hand. Checks that every C++ file of the library, the tests,
# the tools, the benchmarks and the fuzzers is in those lists, so that a file added without its
# line (a test that would never be compiled, a header the build values would not follow) fails
# here, and that every listed file exists.
# Usage: sources_listed.sh SOURCE_DIR LISTED_FILE   (LISTED_FILE: one absolute path a line)
set -euo pipefail
src="$1"
listed="$2"
present="$( { find "$src/src" -type f \( -name '*.cpp' -o -name '*.h' \)
              find "$src/tests" -type f -name '*.cpp'
              find "$src/tools" "$src/bench" "$src/fuzz" -maxdepth 1 -type f -name '*.cpp'; } | LC_ALL=C sort)"
wanted="$(LC_ALL=C sort "$listed")"
missing="$(LC_ALL=C comm -23 <(echo "$present") <(echo "$wanted"))"
gone="$(LC_ALL=C comm -13 <(echo "$present") <(echo "$wanted"))"
status=0
if [ -n "$missing" ]; then
  echo "in the tree but not in the source lists of CMakeLists.txt:"
  echo "$missing"
  status=1
fi
if [ -n "$gone" ]; then
  echo "in the source lists of CMakeLists.txt but not in the tree:"
  echo "$gone"
  status=1
fi
[ "$status" -ne 0 ] || echo "$(wc -l <<<"$wanted") listed source files, all present"
exit "$status"
