#!/usr/bin/env bash
# scripts/setup against a fake package database: dpkg-query, apt-cache, apt-get, apt-mark and id
# are stand-ins on PATH that read and write plain files, so no case touches the machine's packages.
# dpkg itself is the real one: its version comparison is what is tested.
# Usage: setup_test.sh SOURCE_DIR
set -uo pipefail
src="$(cd "${1:-$(dirname "$0")/../..}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

mkdir -p "$work/bin"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
# -W -f=FORMAT NAMES...: one "name ii  version" line per installed name, like the real format.
shift 2
rc=0
for n in "$@"; do
  v="$(awk -v n="$n" '$1==n {print $2}' "$FAKE/installed")"
  if [ -n "$v" ]; then echo "$n ii  $v"; else echo "dpkg-query: no packages found matching $n" >&2; rc=1; fi
done
exit $rc
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get $*" >>"$FAKE/calls"
# No network: every update fails.
[[ " $* " == *" update "* ]] && [ -e "$FAKE/offline" ] && exit 100
# Versions published since the last refresh are offered once the lists are updated.
if [[ " $* " == *" update "* ]] && [ -e "$FAKE/published" ]; then
  cat "$FAKE/published" >>"$FAKE/candidates" && rm "$FAKE/published"
fi
[[ " $* " == *" install "* ]] || exit 0
for n in "$@"; do
  c="$(awk -v n="$n" '$1==n {print $2}' "$FAKE/candidates")"
  [ -n "$c" ] || continue
  grep -v "^$n " "$FAKE/installed" >"$FAKE/installed.new"; echo "$n $c" >>"$FAKE/installed.new"
  mv "$FAKE/installed.new" "$FAKE/installed"
done
STUB
cat >"$work/bin/apt-cache" <<'STUB'
#!/usr/bin/env bash
# policy NAMES...: the installed and candidate lines of the real output; the candidate is the
# installed version unless the candidates file offers another.
shift
for n in "$@"; do
  i="$(awk -v n="$n" '$1==n {print $2}' "$FAKE/installed")"
  c="$(awk -v n="$n" '$1==n {print $2}' "$FAKE/candidates")"
  printf '%s:\n  Installed: %s\n  Candidate: %s\n  Version table:\n' "$n" "${i:-(none)}" "${c:-${i:-(none)}}"
done
STUB
cat >"$work/bin/apt-mark" <<'STUB'
#!/usr/bin/env bash
cat "$FAKE/holds"
STUB
printf '#!/bin/sh\necho 0\n' >"$work/bin/id"
chmod +x "$work/bin"/*

# Every package scripts/setup names, at a version that satisfies it: the embedded ones at the
# minimums of the real list.
all_in_place() {
  cat <<LIST
g++ 4:12.2.0-3
cmake 3.25.1-1
ninja-build 1.11.1-2
pkg-config 1.8.1-1
git 1:2.39.5-0
libboost-dev 1.74.0.3
libgtest-dev 1.12.1-0.2
libgmock-dev 1.12.1-0.2
libbenchmark-dev 1.7.1-1
dpkg 1.21.22
scdoc 1.11.2-1
gzip 1.12-1
man-db 2.11.2-2
groff-base 1.22.4-10
lintian 2.116.3
util-linux 2.38.1-5
xz-utils 5.4.1-1
bash 5.2.15-2
coreutils 9.1-1
passwd 1:4.13+dfsg1-1
clang 1:14.0-55.7
libclang-rt-14-dev 1:14.0.6-12
LIST
  grep -v '^#' "$src/packaging/embedded-packages" | awk 'NF {print $1, $2}'
}
expat_minimum="$(awk '$1 == "libexpat1-dev" {print $2}' "$src/packaging/embedded-packages")"
zlib_minimum="$(awk '$1 == "zlib1g-dev" {print $2}' "$src/packaging/embedded-packages")"

# run NAME EXPECTED_RC ARGS... with $FAKE prepared; leaves stdout, stderr and calls behind.
run() {
  local name="$1" want="$2"
  shift 2
  PATH="$work/bin:$PATH" FAKE="$FAKE" SETUP_LISTS_STAMP="$FAKE/stamp" bash "$src/scripts/setup" "$@" >"$FAKE/out" 2>"$FAKE/err"
  local rc=$?
  if [ "$rc" -ne "$want" ]; then
    echo "FAIL $name: exit $rc, expected $want"; cat "$FAKE/out" "$FAKE/err"; failures=$((failures + 1))
  fi
}
expect() {  # expect NAME DESCRIPTION COMMAND...
  local name="$1" what="$2"
  shift 2
  if ! "$@"; then
    echo "FAIL $name: $what"; echo "-- stdout"; cat "$FAKE/out"; echo "-- stderr"; cat "$FAKE/err"
    echo "-- apt calls"; cat "$FAKE/calls"; failures=$((failures + 1))
  fi
}
fresh() {
  FAKE="$work/$1"
  mkdir -p "$FAKE"
  all_in_place >"$FAKE/installed"
  : >"$FAKE/candidates" >"$FAKE/holds" >"$FAKE/calls" >"$FAKE/stamp"
}

# Everything in place: nothing printed, apt not asked at all.
fresh in_place
run in_place 0 fuzz
expect in_place "prints nothing" test ! -s "$FAKE/out" -a ! -s "$FAKE/err"
expect in_place "calls no apt-get" test ! -s "$FAKE/calls"

# Lists refreshed more than a day ago (or never): one quiet update, then nothing else when all
# is current; the refresh is remembered.
fresh stale_lists
touch -d '25 hours ago' "$FAKE/stamp"
run stale_lists 0
expect stale_lists "prints nothing" test ! -s "$FAKE/out" -a ! -s "$FAKE/err"
expect stale_lists "updates the lists once" test "$(cat "$FAKE/calls")" = 'apt-get -qq update'
expect stale_lists "stamp renewed" test -n "$(find "$FAKE/stamp" -mmin -5)"
rm "$FAKE/stamp"
: >"$FAKE/calls"
run no_stamp 0
expect no_stamp "no stamp: the lists are updated" test "$(cat "$FAKE/calls")" = 'apt-get -qq update'

# Stale lists and no way to refresh them: one line says so, the stamp stays old, and a machine
# that has all it needs goes on.
fresh offline
touch -d '25 hours ago' "$FAKE/stamp"
touch "$FAKE/offline"
run offline 0
expect offline "one line on stderr" test "$(cat "$FAKE/err")" = \
  'scripts/setup: the package lists could not be refreshed; newer fixes may be missed'
expect offline "stamp left old" test -z "$(find "$FAKE/stamp" -mmin -5)"

# An expat older than its minimum (the machine's old one) is upgraded; only it is named to apt-get.
fresh old_expat
sed -i 's/^libexpat1-dev .*/libexpat1-dev 2.5.0-1+deb12u1/' "$FAKE/installed"
echo "libexpat1-dev $expat_minimum" >"$FAKE/candidates"
run old_expat 0
expect old_expat "updates the lists once" test "$(grep -c ' update' "$FAKE/calls")" -eq 1
expect old_expat "installs only expat" grep -qx 'apt-get -q -y --no-remove install libexpat1-dev' "$FAKE/calls"
expect old_expat "upgraded" grep -qx "libexpat1-dev $expat_minimum" "$FAKE/installed"

# Embedded libraries follow the newest offered version even above their minimum; the tools
# only their minimum.
fresh newer_offered
printf 'zlib1g-dev 1:9.9-1+deb12u7\nlibc6-dev 9.9-1\ncmake 9.9-1\n' >"$FAKE/candidates"
run newer_offered 0
expect newer_offered "upgrades zlib and libc alone" grep -qx 'apt-get -q -y --no-remove install zlib1g-dev libc6-dev' "$FAKE/calls"
expect newer_offered "zlib at the candidate" grep -qx 'zlib1g-dev 1:9.9-1+deb12u7' "$FAKE/installed"
expect newer_offered "cmake left as it is" grep -qx 'cmake 3.25.1-1' "$FAKE/installed"
: >"$FAKE/calls"
run newer_offered_again 0
expect newer_offered_again "then silent" test ! -s "$FAKE/out" -a ! -s "$FAKE/err" -a ! -s "$FAKE/calls"

# Lists refreshed within the day, but a package is missing: the refresh made for its install
# shows a fix published since, which goes in with it.
fresh published
sed -i '/^rapidjson-dev /d' "$FAKE/installed"
echo 'rapidjson-dev 1.1.0+dfsg2-7.1' >"$FAKE/candidates"
echo 'zlib1g-dev 1:9.9-1+deb12u7' >"$FAKE/published"
run published 0
expect published "updates the lists once" test "$(grep -c ' update' "$FAKE/calls")" -eq 1
expect published "installs the missing package and the fix" \
  grep -qx 'apt-get -q -y --no-remove install zlib1g-dev rapidjson-dev' "$FAKE/calls"
expect published "zlib at the published version" grep -qx 'zlib1g-dev 1:9.9-1+deb12u7' "$FAKE/installed"
expect published "nothing left short" test ! -s "$FAKE/err"

# A held embedded library above its minimum stays as it is: one line says what is offered.
fresh held_current
echo "nettle-dev" >"$FAKE/holds"
echo "nettle-dev 9.9-1" >"$FAKE/candidates"
run held_current 0
expect held_current "no apt-get" test ! -s "$FAKE/calls"
expect held_current "names the offered version and the hold" \
  grep -qx 'scripts/setup: nettle-dev: installed 3.8.1-2, offered 9.9-1; held back (apt-mark unhold nettle-dev)' "$FAKE/err"

# A missing package is installed; the fuzz extras only when asked for.
fresh missing
sed -i '/^rapidjson-dev /d; /^clang /d' "$FAKE/installed"
printf 'rapidjson-dev 1.1.0+dfsg2-7.1\nclang 1:14.0-55.7\n' >"$FAKE/candidates"
run missing 0
expect missing "installs rapidjson-dev alone" grep -qx 'apt-get -q -y --no-remove install rapidjson-dev' "$FAKE/calls"
: >"$FAKE/calls"
run missing_fuzz 0 fuzz
expect missing_fuzz "installs clang for fuzz" grep -qx 'apt-get -q -y --no-remove install clang' "$FAKE/calls"

# A held package that is too old: one line naming it and the version needed, exit 1, and apt
# is not asked to change it.
fresh held
sed -i 's/^libexpat1-dev .*/libexpat1-dev 2.2.10-2/' "$FAKE/installed"
echo "libexpat1-dev" >"$FAKE/holds"
echo "libexpat1-dev $expat_minimum" >"$FAKE/candidates"
run held 1
expect held "one line on stderr" test "$(wc -l <"$FAKE/err")" -eq 1
expect held "names package, minimum and hold" \
  grep -qx "scripts/setup: libexpat1-dev: the build needs version $expat_minimum or later, installed: 2.2.10-2; held back (apt-mark unhold libexpat1-dev)" "$FAKE/err"
expect held "no apt-get" test ! -s "$FAKE/calls"

# No new enough candidate in the lists: the upgrade is tried, then one line says so.
fresh too_old
sed -i 's/^cmake .*/cmake 3.18.4-2/' "$FAKE/installed"
run too_old 1
expect too_old "tried to install" grep -qx 'apt-get -q -y --no-remove install cmake' "$FAKE/calls"
expect too_old "names cmake and 3.25" \
  grep -qx 'scripts/setup: cmake: the build needs version 3.25 or later, installed: 3.18.4-2; no such version in the package lists' "$FAKE/err"

# Version order is Debian's: an epoch and a security suffix count, a bare 2.4 does not beat 2.4.0.
fresh order
sed -i 's/^cmake .*/cmake 3.25-1/; s/^g++ .*/g++ 4:12.2.0-3/' "$FAKE/installed"
run order 0
expect order "3.25-1 and 4:12.2 satisfy" test ! -s "$FAKE/calls"
sed -i 's/^zlib1g-dev .*/zlib1g-dev 1.2.13.dfsg-1+deb12u9/' "$FAKE/installed"
run order_security 1
expect order_security "a security suffix does not make up for the epoch" \
  grep -q 'scripts/setup: zlib1g-dev: the build needs version 1:' "$FAKE/err"
sed -i 's/^zlib1g-dev .*/zlib1g-dev 1:1.2.13.dfsg-1/' "$FAKE/installed"
run order_suffix 1
expect order_suffix "without the security suffix it is older" \
  grep -q "scripts/setup: zlib1g-dev: the build needs version $zlib_minimum or later" "$FAKE/err"
sed -i 's/^g++ .*/g++ 12.2.0-3/' "$FAKE/installed"
run order_epoch 1
expect order_epoch "12.2 without epoch is below 4:12" grep -q 'scripts/setup: g++: the build needs version 4:12' "$FAKE/err"

[ "$failures" -eq 0 ] && echo "setup: all cases passed"
exit $((failures > 0))
