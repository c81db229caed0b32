#!/usr/bin/env bash
# Runs the package's postrm against a throwaway folder laid out as the package's: a purge removes
# the script folders and the state but leaves a bind mount inside them (of a folder of the same
# file system) and what it shows alone, also one whose name holds newlines, and follows no link;
# without purge nothing goes.
# Usage: postrm_test.sh POSTRM
set -uo pipefail
postrm="$1"
root="$(mktemp -d)"
mounted=()
cleanup() {
  for point in "${mounted[@]}"; do umount -l "$point" 2>/dev/null; done
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

base="$root/var/opt/orvane-scripting-plugin/tmp/scripting"
src="$root/elsewhere"
mkdir -p "$base/scripts1/sub" "$base/scripts2" "$src"
for i in 1 2 3 4 5; do echo "$i" >"$src/f$i"; done
echo keep >"$root/precious"
echo '{}' >"$base/scripts_execution_details.json"
touch "$base/scripts1/script.sh" "$base/scripts1/sub/out"
ln -s "$root/precious" "$base/scripts1/link"
ln -s "$root" "$base/scripts2/up"

run() { ORVANE_POSTRM_TEST_ROOT="$root" sh "$postrm" "$@" 2>"$root/err"; }

run remove || fail "postrm remove failed"
[ -f "$base/scripts1/script.sh" ] || fail "postrm remove removed the script folders"

mkdir "$base/scripts1/mnt"
if ! mount --bind "$src" "$base/scripts1/mnt" 2>/dev/null; then
  echo "SKIP: a bind mount cannot be made here (needs root and mount rights)"
  exit 77
fi
mounted=("$base/scripts1/mnt")
# The mount table writes a newline in a name as an escape; one inside and one at the end.
lines=$'two\nlines\n'
mkdir "$base/scripts1/$lines"
mount --bind "$src" "$base/scripts1/$lines" || fail "the bind mount of a name with newlines"
mounted+=("$base/scripts1/$lines")

run purge || fail "postrm purge failed: $(cat "$root/err")"
[ "$(ls "$src" | wc -l)" -eq 5 ] || fail "the mounted folder lost files: $(ls "$src")"
[ "$(cat "$root/precious")" = keep ] || fail "a link was followed"
[ -d "$base/scripts1/mnt" ] || fail "the mount point went"
[ -d "$base/scripts1/$lines" ] || fail "the mount point whose name holds newlines went"
for gone in scripts1/script.sh scripts1/sub scripts1/link scripts2 scripts_execution_details.json; do
  [ -e "$base/$gone" ] || [ -L "$base/$gone" ] && fail "$gone stayed"
done
grep -qx "orvane-scripting-plugin: left the mount point $(cd "$base" && pwd -P)/scripts1/mnt in place, with what is below it" "$root/err" ||
  fail "no line names the mount point: $(cat "$root/err")"

umount "${mounted[@]}" && mounted=()
run purge || fail "second purge failed: $(cat "$root/err")"
[ -s "$root/err" ] && fail "a purge with no mount point below printed: $(cat "$root/err")"
[ -e "$root/var/opt/orvane-scripting-plugin" ] && fail "the package's folders stayed once unmounted: $(find "$root/var/opt")"
[ "$(ls "$src" | wc -l)" -eq 5 ] || fail "the source folder changed"

[ "$failures" -eq 0 ] || exit 1
echo "postrm: ok"
