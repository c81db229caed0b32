#!/usr/bin/env bash
# Checks the Debian package: file list with modes and owners, control fields, the postrm script,
# static binaries, a version equal to the binary's own file_version, and a sample task run from
# the unpacked copy in its own folder with ../tmp beside it.
# Usage: package_test.sh DEB
#        package_test.sh --make CPACK CPACK_CONFIG   (makes the package in a throwaway folder first)
set -uo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if [ "${1:-}" = "--make" ]; then
  "$2" --config "$3" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
  deb="$(ls "$work"/out/*.deb)"
else
  deb="$1"
fi
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
name=orvane-scripting-plugin
home="opt/$name"

# File list: mode, owner and path of every entry, in the package's order.
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sed 's| \./| /|; s|/$||' | grep -v ' $' >"$work/list"
cat >"$work/want" <<LIST
drwxr-xr-x root/root /opt
drwxr-xr-x root/root /$home
drwxr-xr-x root/root /$home/bin
-rwxr-xr-x root/root /$home/bin/$name
drwxr-xr-x root/root /$home/tmp
drwxr-xr-x root/root /usr
drwxr-xr-x root/root /usr/bin
-rwxr-xr-x root/root /usr/bin/scripting-task
drwxr-xr-x root/root /usr/share
drwxr-xr-x root/root /usr/share/doc
drwxr-xr-x root/root /usr/share/doc/$name
-rw-r--r-- root/root /usr/share/doc/$name/README.md
drwxr-xr-x root/root /usr/share/doc/$name/examples
-rw-r--r-- root/root /usr/share/doc/$name/examples/scripting_agent_plugin_cfg.json
LIST
sort "$work/list" -k3 -o "$work/list.sorted"
sort "$work/want" -k3 -o "$work/want.sorted"
diff -u "$work/want.sorted" "$work/list.sorted" >"$work/list.diff" || { fail "file list"; cat "$work/list.diff"; }

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$name" ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = amd64 ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
for f in Depends Pre-Depends Recommends; do
  [ -z "$(field "$f")" ] || fail "$f is '$(field "$f")' (the binaries are static)"
done
field Description | grep -q 'Statically linked: no runtime dependencies\.' ||
  fail "Description does not say the package has no runtime dependencies"
version="$(field Version)"
[ "$(basename "$deb")" = "${name}_${version}_amd64.deb" ] || fail "file name $(basename "$deb") for version $version"

# Maintainer scripts: only postrm, executable.
dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '{print $1, $2, $6}' | grep -vE ' \./$' >"$work/ctrl"
grep -qx -- '-rwxr-xr-x root/root ./postrm' "$work/ctrl" || { fail "postrm missing or not 0755"; cat "$work/ctrl"; }
grep -qE 'preinst|postinst|prerm' "$work/ctrl" && fail "unexpected maintainer script"

# The binaries are static: no program interpreter, no shared libraries.
dpkg-deb -x "$deb" "$work/root"
for bin in "$work/root/$home/bin/$name" "$work/root/usr/bin/scripting-task"; do
  [ -x "$bin" ] || { fail "$bin missing"; continue; }
  readelf -lW "$bin" | grep -q 'INTERP' && fail "$(basename "$bin") has a program interpreter"
  readelf -dW "$bin" | grep -q 'NEEDED' && fail "$(basename "$bin") needs shared libraries"
done

# The package version is the binary's own file version.
"$work/root/$home/bin/$name" Version >"$work/version.json" 2>/dev/null
grep -q "\"file_version\":\"$version\"" "$work/version.json" ||
  fail "package version $version, binary says $(cat "$work/version.json")"

# The sample task from the unpacked copy, started in its own folder: the script folder lands in
# ../tmp/scripting and is gone afterwards.
printf 'echo "sample task ran in $(pwd)"\n' >"$work/sample.sh"
(
  cd "$work/root/$home/bin" &&
    "$work/root/usr/bin/scripting-task" request --origin-id sample "$work/sample.sh" >"$work/request.http" &&
    ./"$name" "$work/root/usr/share/doc/$name/examples/scripting_agent_plugin_cfg.json" \
      <"$work/request.http" >"$work/response.http" 2>"$work/plugin.log"
) || fail "sample task did not run"
head -1 "$work/response.http" | grep -q '^HTTP/1.1 200 OK' || { fail "sample task answer"; cat "$work/response.http" "$work/plugin.log"; }
"$work/root/usr/bin/scripting-task" response "$work/response.http" >"$work/shown" 2>&1
grep -q "sample task ran in $work/root/$home/bin" "$work/shown" || { fail "sample task output"; cat "$work/shown"; }
[ -d "$work/root/$home/tmp/scripting" ] || fail "no ../tmp/scripting beside the plugin's folder"
[ -z "$(ls -A "$work/root/$home/tmp/scripting" | grep '^scripts[0-9]')" ] || fail "script folder left behind"

[ "$failures" -eq 0 ] && echo "package $(basename "$deb"): all checks passed"
exit $((failures > 0))
