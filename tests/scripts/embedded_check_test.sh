#!/usr/bin/env bash
# The configure-time check of the embedded libraries (packaging/embedded.cmake) against this
# machine's real package database, with lists of minimums made up around what is installed:
# met minimums pass silently, an unmet one stops a strict (static) build with one line naming the
# package and the version to install and is only a warning otherwise, and Static-Built-Using
# names each source package once.
# Usage: embedded_check_test.sh SOURCE_DIR CMAKE
set -uo pipefail
src="$(cd "$1" && pwd)"
cmake="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

expat="$(dpkg-query -W -f='${Version}' libexpat1-dev)"
gcc_source="$(dpkg-query -W -f='${source:Package} (= ${source:Version})' libgcc-12-dev)"

# check NAME STRICT LIST-LINES: runs the check over a list file made of LIST-LINES; leaves the
# exit status in $rc and the output in $work/NAME.out.
check() {
  local name="$1" strict="$2"
  shift 2
  printf '%s\n' "# a made-up list" "$@" >"$work/$name.list"
  cat >"$work/$name.cmake" <<SCRIPT
include($src/packaging/embedded.cmake)
plugin_check_embedded_packages($work/$name.list $strict)
SCRIPT
  "$cmake" -P "$work/$name.cmake" >"$work/$name.out" 2>&1
  rc=$?
}

# Minimums at and below what is installed: silent, in either mode.
check met ON "libexpat1-dev $expat" "libgcc-12-dev 12"
[ "$rc" -eq 0 ] && [ ! -s "$work/met.out" ] || { fail "met minimums: exit $rc"; cat "$work/met.out"; }

# One minimum above the installed version (the epoch makes it newer than anything offered).
for strict in ON OFF; do
  check "unmet_$strict" "$strict" "libgcc-12-dev 12" "libexpat1-dev 99:$expat"
  line="libexpat1-dev $expat is older than its security minimum: install libexpat1-dev 99:$expat or later (scripts/setup does)"
  [ "$(grep -cxF "   $line" "$work/unmet_$strict.out")" -eq 1 ] ||
    { fail "unmet minimum ($strict): no line naming the package and the version"; cat "$work/unmet_$strict.out"; }
  grep -q 'libgcc-12-dev' "$work/unmet_$strict.out" && fail "unmet minimum ($strict): names a package that is current"
done
check unmet_again ON "libexpat1-dev 99:$expat"
[ "$rc" -ne 0 ] || fail "a strict build goes on with an old library"
grep -q '^CMake Error' "$work/unmet_again.out" || fail "a strict build does not stop with an error"
check unmet_dev OFF "libexpat1-dev 99:$expat"
[ "$rc" -eq 0 ] || fail "a dev build stops on an old library (exit $rc)"
grep -q '^CMake Warning' "$work/unmet_dev.out" || fail "a dev build does not warn"

# A package that is not installed at all.
check missing ON "no-such-package-for-this-test 1.0"
grep -qxF '   no-such-package-for-this-test is not installed: install no-such-package-for-this-test 1.0 or later (scripts/setup does)' "$work/missing.out" ||
  { fail "missing package"; cat "$work/missing.out"; }

# Static-Built-Using: two binary packages of one source give it once.
printf '%s\n' "libgcc-12-dev 1" "libstdc++-12-dev 1" "libexpat1-dev 1" >"$work/field.list"
cat >"$work/field.cmake" <<SCRIPT
include($src/packaging/embedded.cmake)
plugin_static_built_using($work/field.list value)
message(NOTICE "\${value}")
SCRIPT
want="expat (= $(dpkg-query -W -f='${source:Version}' libexpat1-dev)), $gcc_source"
have="$("$cmake" -P "$work/field.cmake" 2>&1)"
[ "$have" = "$want" ] || fail "Static-Built-Using is '$have', expected '$want'"

[ "$failures" -eq 0 ] && echo "embedded libraries check: all cases passed"
exit $((failures > 0))
