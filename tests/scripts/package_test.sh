#!/usr/bin/env bash
# Checks the Debian package: file list with modes and owners, control fields (Static-Built-Using
# against the installed packages), the postrm script, static binaries, a version equal to the
# binary's own file_version, the documents and manual pages (rendered without warnings, their
# EXAMPLES run as rendered against the unpacked copy), lintian, and a sample task run from
# the unpacked copy in its own folder, whose ../tmp link leads to /var/opt (a private /var/opt in a
# mount namespace of its own, so nothing of the machine's is touched).
# Usage: package_test.sh SOURCE_DIR DEB
#        package_test.sh SOURCE_DIR --make CPACK CPACK_CONFIG   (makes the package in a throwaway folder first)
set -uo pipefail
src="$(cd "$1" && pwd)"
shift
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
if [ "${1:-}" = "--make" ]; then
  "$2" --config "$3" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
  deb="$(ls "$work"/out/*.deb)"
  # Binaries built against other versions of the embedded packages than those installed now
  # (here: a configuration that recorded another expat) make no package at all.
  sed 's/expat (= [^)]*)/expat (= 0.0-older)/' "$3" >"$work/stale.cmake"
  grep -q 'expat (= 0.0-older)' "$work/stale.cmake" || fail "the configuration records no expat version"
  if "$2" --config "$work/stale.cmake" -B "$work/stale" >"$work/stale.log" 2>&1; then
    fail "a package was made from binaries built against another expat"
  fi
  grep -q 'embedded packages changed since the build' "$work/stale.log" || { fail "no reason given"; cat "$work/stale.log"; }
  [ -z "$(ls "$work"/stale/*.deb 2>/dev/null)" ] || fail "a stale package was left behind"
else
  deb="$1"
fi
# grep -q ARGS over all of standard input: read whole, so that the writer never dies of a closed
# pipe, which pipefail would count as no match.
contains() { local text; text="$(cat)"; grep -q "$@" <<<"$text"; }
name=orvane-scripting-plugin
home="opt/$name"

# File list: mode, owner and path of every entry, in the package's order.
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sed 's| \./| /|; s|/$||' | grep -v ' $' >"$work/list"
cat >"$work/want" <<LIST
drwxr-xr-x root/root /opt
drwxr-xr-x root/root /$home
drwxr-xr-x root/root /$home/bin
-rwxr-xr-x root/root /$home/bin/$name
lrwxrwxrwx root/root /$home/tmp
drwxr-xr-x root/root /usr
drwxr-xr-x root/root /usr/bin
-rwxr-xr-x root/root /usr/bin/scripting-task
drwxr-xr-x root/root /usr/share
drwxr-xr-x root/root /usr/share/doc
drwxr-xr-x root/root /usr/share/doc/$name
-rw-r--r-- root/root /usr/share/doc/$name/README.md.gz
-rw-r--r-- root/root /usr/share/doc/$name/changelog.gz
-rw-r--r-- root/root /usr/share/doc/$name/copyright
drwxr-xr-x root/root /usr/share/doc/$name/examples
-rw-r--r-- root/root /usr/share/doc/$name/examples/scripting_agent_plugin_cfg.json
drwxr-xr-x root/root /usr/share/lintian
drwxr-xr-x root/root /usr/share/lintian/overrides
-rw-r--r-- root/root /usr/share/lintian/overrides/$name
drwxr-xr-x root/root /usr/share/man
drwxr-xr-x root/root /usr/share/man/man1
-rw-r--r-- root/root /usr/share/man/man1/scripting-task.1.gz
drwxr-xr-x root/root /usr/share/man/man8
-rw-r--r-- root/root /usr/share/man/man8/$name.8.gz
drwxr-xr-x root/root /var
drwxr-xr-x root/root /var/opt
drwxr-xr-x root/root /var/opt/$name
drwxr-xr-x root/root /var/opt/$name/tmp
LIST
sort "$work/list" -k3 -o "$work/list.sorted"
sort "$work/want" -k3 -o "$work/want.sorted"
diff -u "$work/want.sorted" "$work/list.sorted" >"$work/list.diff" || { fail "file list"; cat "$work/list.diff"; }
dpkg-deb -c "$deb" | contains " \./$home/tmp -> /var/$home/tmp\$" || fail "$home/tmp is not a link to /var/$home/tmp"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$name" ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = amd64 ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = admin ] || fail "Section is '$(field Section)'"
[ "$(field Priority)" = optional ] || fail "Priority is '$(field Priority)'"
# A real address of the project's maintainers: a name and an address of a domain with a dot.
field Maintainer | contains -E '^[^<>]+ <[^@<>]+@[^@<>]+\.[a-z]+>$' || fail "Maintainer is '$(field Maintainer)'"
field Maintainer | contains '@localhost' && fail "Maintainer is a local address"

# Static-Built-Using names the source of every embedded package at the version installed now.
want_built=""
while read -r pkg _; do
  [ -z "$pkg" ] || [ "${pkg:0:1}" = "#" ] && continue
  want_built+="$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$pkg")"$'\n'
done <"$src/packaging/embedded-packages"
printf '%s' "$want_built" | sort -u >"$work/built.want"
field Static-Built-Using | tr ',' '\n' | sed 's/^ *//; s/ *$//' | grep -v '^$' | sort >"$work/built.have"
[ -s "$work/built.want" ] || fail "no embedded packages in packaging/embedded-packages"
diff -u "$work/built.want" "$work/built.have" >"$work/built.diff" ||
  { fail "Static-Built-Using differs from the installed packages"; cat "$work/built.diff"; }
for f in Depends Pre-Depends Recommends; do
  [ -z "$(field "$f")" ] || fail "$f is '$(field "$f")' (the binaries are static)"
done
field Description | contains 'Statically linked: no runtime dependencies\.' ||
  fail "Description does not say the package has no runtime dependencies"
version="$(field Version)"
[ "$(basename "$deb")" = "${name}_${version}_amd64.deb" ] || fail "file name $(basename "$deb") for version $version"

# Maintainer scripts: only preinst and postrm, executable.
dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '{print $1, $2, $6}' | grep -vE ' \./$' >"$work/ctrl"
for script in preinst postrm; do
  grep -qx -- "-rwxr-xr-x root/root ./$script" "$work/ctrl" || { fail "$script missing or not 0755"; cat "$work/ctrl"; }
done
grep -qE 'postinst|prerm' "$work/ctrl" && fail "unexpected maintainer script"

# The binaries are static: no program interpreter, no shared libraries.
dpkg-deb -x "$deb" "$work/root"
for bin in "$work/root/$home/bin/$name" "$work/root/usr/bin/scripting-task"; do
  [ -x "$bin" ] || { fail "$bin missing"; continue; }
  readelf -lW "$bin" | contains 'INTERP' && fail "$(basename "$bin") has a program interpreter"
  readelf -dW "$bin" | contains 'NEEDED' && fail "$(basename "$bin") needs shared libraries"
done

# The package version is the binary's own file version.
"$work/root/$home/bin/$name" Version >"$work/version.json" 2>/dev/null
grep -q "\"file_version\":\"$version\"" "$work/version.json" ||
  fail "package version $version, binary says $(cat "$work/version.json")"

# Documents as Debian keeps them: the README compressed (and whole), the changelog's newest entry
# for this version, the copyright file in the machine-readable format with the licence of every
# embedded library.
doc="$work/root/usr/share/doc/$name"
zcat "$doc/README.md.gz" | cmp -s - "$src/README.md" || fail "README.md.gz is not the README"
zcat "$doc/changelog.gz" | sed -n 1p | contains "^$name ($version) " ||
  fail "changelog.gz starts with '$(zcat "$doc/changelog.gz" | sed -n 1p)'"
head -1 "$doc/copyright" | contains -x 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
for licence in Expat Zlib 'LGPL-3+ or GPL-2+' LGPL-2.1+ 'GPL-3+ with GCC-exception-3.1 exception' BSL-1.0 BSD-3-clause; do
  grep -qxF "License: $licence" "$doc/copyright" || fail "copyright names no '$licence'"
done

# The manual pages render without a warning.
for page in "$work/root/usr/share/man/man8/$name.8.gz" "$work/root/usr/share/man/man1/scripting-task.1.gz"; do
  warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  MANWIDTH=80 man -l "$page" 2>/dev/null | contains -E '^(EXIT STATUS|SYNOPSIS)$' || fail "$(basename "$page") renders no sections"
done

# lintian: no error and no warning that the package's overrides do not explain.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
  { fail "lintian"; cat "$work/lintian.log"; }

# An upgrade from the layout whose /opt/<package>/tmp was a folder (or an install over what a
# removed older version left there): preinst moves the folder, data and modes kept, to /var/opt
# before the link takes its place; a layout that already has the link is left alone, and so is a
# folder that only a copy could move (/var/opt another mount), which the plugin goes on using.
# Run against throwaway folders; the other-mount case in a private mount namespace.
dpkg-deb -e "$deb" "$work/control"
cat >"$work/preinst_case.sh" <<'RUN'
set -u
work="$1" name="$2" case="$3"
root="$work/preinst-$case"
mkdir -p "$root/opt/$name/tmp/scripting/scripts123" "$root/var/opt" && chmod 0700 "$root/opt/$name/tmp/scripting"
chmod 0755 "$root" "$root/opt" "$root/opt/$name" "$root/opt/$name/tmp" "$root/var" "$root/var/opt"
echo '[]' >"$root/opt/$name/tmp/scripting/scripts_execution_details.json"
if [ "$case" = linked ]; then
  mkdir -p "$root/var/opt/$name/tmp" && rm -r "$root/opt/$name/tmp" && ln -s "/var/opt/$name/tmp" "$root/opt/$name/tmp"
fi
if [ "$case" = mounted ]; then
  mount -t tmpfs -o mode=0755 package-test "$root/var/opt" || exit 1
fi
ORVANE_PREINST_TEST_ROOT="$root" sh "$work/control/preinst" "$( [ "$case" = install ] && echo install || echo upgrade)" 1.0.0.0 || exit 1
(cd "$root" && find opt var/opt -mindepth 1 -printf '%y %m /%p\n') | sort >"$work/preinst-$case.list"
RUN
for case in upgrade install linked mounted; do
  unshare --mount --propagation private bash "$work/preinst_case.sh" "$work" "$name" "$case" || fail "preinst ($case) failed"
done
for case in upgrade install; do
  grep -qx "f 644 /var/opt/$name/tmp/scripting/scripts_execution_details.json" "$work/preinst-$case.list" &&
    grep -qx "d 700 /var/opt/$name/tmp/scripting" "$work/preinst-$case.list" &&
    grep -qx "d 755 /var/opt/$name" "$work/preinst-$case.list" &&
    ! grep -q " /opt/$name/tmp" "$work/preinst-$case.list" ||
    { fail "preinst $case did not move the data folder"; cat "$work/preinst-$case.list"; }
done
grep -qx "l 777 /opt/$name/tmp" "$work/preinst-linked.list" || { fail "preinst changed a linked layout"; cat "$work/preinst-linked.list"; }
grep -qx "f 644 /opt/$name/tmp/scripting/scripts_execution_details.json" "$work/preinst-mounted.list" &&
  grep -qx "d 700 /opt/$name/tmp/scripting" "$work/preinst-mounted.list" &&
  ! grep -q " /var/opt/$name/tmp" "$work/preinst-mounted.list" ||
  { fail "preinst copied the data folder to another mount"; cat "$work/preinst-mounted.list"; }

# The sample task from the unpacked copy, started in its own folder: its ../tmp is the package's
# link to /var/opt, here a private one that holds the package's folder as dpkg would make it. The
# script folder lands under /var/opt and is gone afterwards; the identical-output state stays
# there.
printf 'echo "sample task ran in $(pwd)"\n' >"$work/sample.sh"
cat >"$work/in_namespace.sh" <<'RUN'
set -u
work="$1" name="$2" home="$3"
mount -t tmpfs -o mode=0755 package-test /var/opt || exit 1
cp -a "$work/root/var/opt/$name" /var/opt/ || exit 1
cd "$work/root/$home/bin" || exit 1
"$work/root/usr/bin/scripting-task" request --origin-id sample --send 1 --suppress 1 "$work/sample.sh" >"$work/request.http" &&
  ./"$name" "$work/root/usr/share/doc/$name/examples/scripting_agent_plugin_cfg.json" \
    <"$work/request.http" >"$work/response.http" 2>"$work/plugin.log" || exit 1
find /var/opt -mindepth 1 -printf '%y %u %m %P\n' | sort >"$work/var-opt.list"
RUN
unshare --mount --propagation private bash "$work/in_namespace.sh" "$work" "$name" "$home" ||
  fail "sample task did not run in a mount namespace of its own (unshare as root)"
head -1 "$work/response.http" | contains '^HTTP/1.1 200 OK' || { fail "sample task answer"; cat "$work/response.http" "$work/plugin.log"; }
"$work/root/usr/bin/scripting-task" response "$work/response.http" >"$work/shown" 2>&1
grep -q "sample task ran in $work/root/$home/bin" "$work/shown" || { fail "sample task output"; cat "$work/shown"; }
grep -qx "f root 644 $name/tmp/scripting/scripts_execution_details.json" "$work/var-opt.list" ||
  { fail "no state file under /var/opt/$name/tmp/scripting"; cat "$work/var-opt.list"; }
grep -q "^d root [0-7]* $name/tmp/scripting/scripts[0-9]" "$work/var-opt.list" && fail "script folder left behind"

# The EXAMPLES of each manual page, taken from the page as it renders (what the operator reads and
# copies), run one after the other as one script in a mount namespace where the unpacked copy is
# installed: /opt, /usr/share/doc and /var/opt (a private copy) are the package's, /tmp is private
# and empty, its folder work/ is the working folder, and the package's scripting-task comes first
# on PATH. Each page's examples must end with status 0, with no complaint of the tool, having run
# the sample script (it prints "Hello from Linux").
examples() {
  LC_ALL=C MANWIDTH=200 man -l "$1" 2>/dev/null | awk '
    /^EXAMPLES$/ { on = 1; next }
    on && /^[A-Z]/ { on = 0 }
    on && /^           / { print substr($0, 12) }
  '
}
cat >"$work/man_examples.sh" <<'RUN'
set -u
work="$1" name="$2" home="$3"
mount --bind "$work/root/opt" /opt && mount --bind "$work/root/usr/share/doc" /usr/share/doc || exit 1
mount -t tmpfs -o mode=0755 package-test /var/opt && cp -a "$work/root/var/opt/$name" /var/opt/ || exit 1
mkdir "$work/ns-tmp" && mount -t tmpfs -o mode=1777 package-test "$work/ns-tmp" || exit 1
mkdir -m 0755 "$work/ns-tmp/bin" "$work/ns-tmp/work" "$work/ns-tmp/pages" && cp "$work/root/usr/bin/scripting-task" "$work/ns-tmp/bin/" &&
  mount --bind "$work/man-examples" "$work/ns-tmp/pages" || exit 1
# /tmp/pages (the examples and what they print) moves along with the new /tmp.
mount --move "$work/ns-tmp" /tmp || exit 1
for script in /tmp/pages/*.sh; do
  (cd /tmp/work && PATH="/tmp/bin:$PATH" timeout 120 bash -euo pipefail "$script") >"${script%.sh}.out" 2>&1
  echo "$?" >"${script%.sh}.rc"
done
RUN
mkdir "$work/man-examples"
for page in "$work/root/usr/share/man/man8/$name.8.gz" "$work/root/usr/share/man/man1/scripting-task.1.gz"; do
  base="$(basename "$page" .gz)"
  examples "$page" >"$work/man-examples/$base.sh"
  [ -s "$work/man-examples/$base.sh" ] || fail "$base renders no EXAMPLES"
done
unshare --mount --propagation private bash "$work/man_examples.sh" "$work" "$name" "$home" ||
  fail "the manual pages' examples did not run in a mount namespace of their own (unshare as root)"
for page in "$name.8" scripting-task.1; do
  out="$work/man-examples/$page.out"
  rc="$(cat "$work/man-examples/$page.rc" 2>/dev/null)"
  if [ "$rc" != 0 ] || grep -qE '^(scripting-task: |task failed$)' "$out" || ! grep -qx 'Hello from Linux' "$out"; then
    fail "the EXAMPLES of $page (exit status ${rc:-none}) printed:"
    cat "$out"
  fi
done

[ "$failures" -eq 0 ] && echo "package $(basename "$deb"): all checks passed"
exit $((failures > 0))
