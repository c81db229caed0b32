#!/usr/bin/env bash
# Checks the debug-symbols package made beside the Debian package, and the call stacks of the
# binary the package ships: alone, its coded answers name the function of every frame and its log
# gives the build id and addresses that resolve with the debug file; with the debug file where
# the package installs it (or beside the binary), the frames carry source files and lines too.
# Usage: debug_file_test.sh --make CPACK CPACK_CONFIG   (makes both packages in a throwaway folder)
set -uo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
[ "${1:-}" = "--make" ] || { echo "usage: $0 --make CPACK CPACK_CONFIG"; exit 2; }
"$2" --config "$3" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
name=orvane-scripting-plugin
deb="$(ls "$work"/out/${name}_*.deb)"
ddeb="$(ls "$work"/out/${name}-dbgsym_*.ddeb 2>/dev/null)"
[ -f "$ddeb" ] || { echo "FAIL: no debug-symbols package beside $(basename "$deb")"; ls "$work/out"; exit 1; }

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -x "$ddeb" "$work/dbg"
bin="$work/root/opt/$name/bin/$name"
buildid="$(LC_ALL=C readelf -n "$bin" | sed -n 's/.*Build ID: \([0-9a-f]*\)$/\1/p')"
[ -n "$buildid" ] || { echo "FAIL: the shipped binary has no build id"; exit 1; }
debug="usr/lib/debug/.build-id/${buildid:0:2}/${buildid:2}.debug"

# The debug-symbols package: the one debug file, under the binary's build id, for exactly that
# package version.
field() { dpkg-deb -f "$ddeb" "$1"; }
version="$(dpkg-deb -f "$deb" Version)"
[ "$(field Package)" = "$name-dbgsym" ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version '$(field Version)', the package's is '$version'"
[ "$(field Depends)" = "$name (= $version)" ] || fail "Depends is '$(field Depends)'"
[ "$(field Section)" = debug ] || fail "Section is '$(field Section)'"
[ "$(field Build-Ids)" = "$buildid" ] || fail "Build-Ids '$(field Build-Ids)', the binary's is $buildid"
[ "$(basename "$ddeb")" = "${name}-dbgsym_${version}_amd64.ddeb" ] || fail "file name $(basename "$ddeb")"
# Its documentation is the package's own (a link), as in Debian's debug-symbols packages.
dpkg-deb -c "$ddeb" | awk '$1 !~ /^d/ {print $1, $2, $6, $7, $8}' | sed 's/ *$//' | sort >"$work/dbg.list"
printf '%s\n' "-rw-r--r-- root/root ./$debug" \
  "lrwxrwxrwx root/root ./usr/share/doc/$name-dbgsym -> $name" | sort >"$work/dbg.want"
diff -u "$work/dbg.want" "$work/dbg.list" || fail "debug package files"

# The shipped binary carries no debug information and no plain symbol table, only the compressed
# function table and the link to its debug file; the debug file has the line tables and is the
# binary's by build id.
sections() { LC_ALL=C readelf -SW "$1" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p'; }
sections "$bin" >"$work/bin.sections"
grep -qE '^\.(debug_|symtab$)' "$work/bin.sections" && fail "the shipped binary keeps $(grep -E '^\.(debug_|symtab$)' "$work/bin.sections" | tr '\n' ' ')"
grep -qx '.gnu_debugdata' "$work/bin.sections" || fail "the shipped binary has no .gnu_debugdata"
link="$(LC_ALL=C readelf -p .gnu_debuglink "$bin" 2>/dev/null | sed -n 's/^ *\[ *0\] *//p')"
[ "$link" = "$name.debug" ] || fail ".gnu_debuglink names '$link'"
sections "$work/dbg/$debug" >"$work/dbg.sections"
for s in .debug_info .debug_line .symtab; do grep -qx -- "$s" "$work/dbg.sections" || fail "the debug file has no $s"; done
grep -qx '.gnu_debugdata' "$work/dbg.sections" && fail "the debug file carries .gnu_debugdata (its readers would skip its line tables)"
[ "$(LC_ALL=C readelf -n "$work/dbg/$debug" | sed -n 's/.*Build ID: //p')" = "$buildid" ] || fail "the debug file's build id differs"

# A malformed request head: a coded answer with the stack of the listener's receiving step.
config="$work/root/usr/share/doc/$name/examples/scripting_agent_plugin_cfg.json"
provoke() {  # provoke DIR LABEL: runs DIR/plugin, leaves LABEL.out and LABEL.err
  (cd "$1" && printf 'NOT A REQUEST\r\n\r\n' | ./"$name" "$config" >"$work/$2.out" 2>"$work/$2.err")
  grep -q '^Quillaris-Plugin-Error-Code: ErrScriptingMsgListener' "$work/$2.out" || { fail "$2: no coded answer"; cat "$work/$2.out" "$work/$2.err"; }
}
# The frames of an answer body as "function<TAB>file:line" lines.
frames() { sed '1,/^\r$/d' "$1" | awk 'NR > 1 && /^\t\t/ {f = substr($0, 3); next} f != "" && /^\t/ {print f "\t" substr($0, 2); f = ""}'; }

mkdir "$work/alone"
cp "$bin" "$work/alone/"
provoke "$work/alone" alone
frames "$work/alone.out" >"$work/alone.frames"
[ "$(head -1 "$work/alone.frames" | cut -f1)" = "task::RequestHandler::handleRequest()" ] ||
  { fail "first frame of the binary alone"; cat "$work/alone.out"; }
grep -q $'^main\t' "$work/alone.frames" || fail "no frame names main"
grep -q $'^unknown\t' "$work/alone.frames" && { fail "frames without a function name"; cat "$work/alone.out"; }
# The log line beside the answer: this build's id and one address per frame, which the debug file
# resolves.
line="$(grep -o 'call stack of build id [0-9a-f]*: .*' "$work/alone.err")"
[ "$(echo "$line" | awk '{print $6}' | tr -d :)" = "$buildid" ] || fail "logged build id: '$line'"
read -r -a addresses <<<"${line#*: }"
[ "${#addresses[@]}" -eq "$(wc -l <"$work/alone.frames")" ] || fail "${#addresses[@]} addresses for $(wc -l <"$work/alone.frames") frames"
addr2line -f -C -e "$work/dbg/$debug" "${addresses[0]}" >"$work/resolved"
[ "$(head -1 "$work/resolved")" = "task::RequestHandler::handleRequest()" ] || { fail "first address resolves to"; cat "$work/resolved"; }
grep -q 'task/handler\.cpp:[0-9]' "$work/resolved" || { fail "first address has no source line"; cat "$work/resolved"; }
addr2line -f -C -e "$work/dbg/$debug" "${addresses[@]}" >"$work/resolved.all"
grep -qx main "$work/resolved.all" || { fail "no logged address resolves to main"; cat "$work/resolved.all"; }

# With the debug file found, the same binary writes source files and lines in its frames: beside
# it under the name its .gnu_debuglink gives, and where the package installs it (in a mount
# namespace of its own, so that nothing outside this test sees it).
mkdir "$work/beside"
cp "$bin" "$work/beside/"
cp "$work/dbg/$debug" "$work/beside/$name.debug"
places=(beside)
if [ -d /usr/lib/debug ] && unshare --mount true 2>/dev/null; then
  places+=(installed)
else
  echo "note: no mount namespace here; the debug file is tried beside the binary only"
fi
for place in "${places[@]}"; do
  if [ "$place" = installed ]; then
    unshare --mount bash -c 'mount --bind "$1" /usr/lib/debug && cd "$2" &&
      printf "NOT A REQUEST\r\n\r\n" | ./"$3" "$4" >"$5.out" 2>"$5.err"' _ \
      "$work/dbg/usr/lib/debug" "$work/alone" "$name" "$config" "$work/$place" || fail "$place: run"
  else
    provoke "$work/beside" "$place"
  fi
  frames "$work/$place.out" >"$work/$place.frames"
  head -1 "$work/$place.frames" | grep -qE $'^task::RequestHandler::handleRequest\\(\\)\t.*task/handler\\.cpp:[1-9][0-9]*$' ||
    { fail "$place: the first frame has no source line"; cat "$work/$place.out"; }
done

[ "$failures" -eq 0 ] && echo "debug symbols $(basename "$ddeb"): all checks passed"
exit $((failures > 0))
