#!/usr/bin/env bash
# Runs the examples of README.md exactly as they are written there, against the built programs.
#
# A fenced block right after the comment line `<!-- example: build -->` or
# `<!-- example: installed -->` is an example: its text is handed unchanged to `bash -euo pipefail`.
# Only what is around it is arranged: a private mount namespace (so nothing outside changes) with
# a fresh, empty /tmp as the working folder, and the build folder first on PATH. An "installed"
# example also sees a throwaway copy of the package's layout in place: the built plugin in
# /opt/orvane-scripting-plugin/bin, its tmp/ beside it, and the example configuration and README
# in /usr/share/doc/orvane-scripting-plugin. Each example gets all of that fresh.
#
# A fenced block after `<!-- output -->` is what the example before it prints (standard output
# and standard error together); it must match, once both sides have their run-to-run values
# masked alike (times, host names, source line numbers, elapsed times, addresses, generated
# identifiers, Base64 task inputs, CRs and trailing blanks).
#
# So that no example escapes: every code block that starts one of the two programs must be an
# example or carry `<!-- not run: why -->` before it, and each marker must be followed by a
# fenced block.
#
# Usage: readme_examples.sh SOURCE_DIR BUILD_DIR [--show]   (--show prints what each example
# printed instead of comparing)
set -euo pipefail
src="$1"
build="$2"
show="${3:-}"
readme="$src/README.md"

# The examples are written for root, as the plugin runs on an endpoint.
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the examples run the plugin as root, the way the agent does"
  exit 77
fi
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "skipped: no private mount namespace can be made here"
  exit 77
fi

work="$(mktemp -d "$build/readme-examples.XXXXXX")"
trap 'rm -rf "$work"' EXIT
umask 022

# Splits the README into examples: NNN.kind, NNN.line, NNN.sh and, when given, NNN.expected.
awk -v out="$work" -v file="$readme" '
  function fail(msg) { printf "%s:%d: %s\n", file, NR, msg > "/dev/stderr"; bad = 1 }
  function starts_program(line) {
    return line ~ /(^|[|;&(`]|^[ \t]*|[ \t])([^ \t]*\/)?(scripting-task|orvane-scripting-plugin)([ \t]|$)/
  }
  BEGIN { n = 0; want = ""; pending = ""; fence = 0; indented = 0; prevBlank = 1 }
  fence {
    if ($0 ~ /^```/) {
      fence = 0
      if (target == "" && runs && !marked) fail("the block above starts a program but is neither an example nor marked <!-- not run: why -->")
      next
    }
    if (target != "") print > target
    if (starts_program($0)) runs = 1
    next
  }
  /^<!-- example: (build|installed) -->$/ {
    n++; id = sprintf("%s/%03d", out, n)
    kind = $0; sub(/^<!-- example: /, "", kind); sub(/ -->$/, "", kind)
    print kind > (id ".kind"); print NR + 2 > (id ".line")
    want = id ".sh"; pending = "example"; next
  }
  /^<!-- output -->$/ {
    if (n == 0) fail("output marker before any example")
    want = sprintf("%s/%03d.expected", out, n); pending = "output"; next
  }
  /^<!-- not run: .+ -->$/ { want = "/dev/null"; pending = "not run"; next }
  /^```/ {
    fence = 1; runs = 0; marked = (pending != ""); target = (want == "/dev/null" ? "" : want)
    if (target != "") printf "" > target
    want = ""; pending = ""; indented = 0; next
  }
  /^$/ {
    if (indented && runsIndented && !markedIndented) fail("the indented block above starts a program but is neither an example nor marked <!-- not run: why -->")
    indented = 0; prevBlank = 1; next
  }
  /^    / && (indented || prevBlank) {
    if (!indented) { indented = 1; runsIndented = 0; markedIndented = (pending == "not run") }
    if (pending == "example" || pending == "output") fail("a marker must be followed by a fenced block")
    if (starts_program($0)) runsIndented = 1
    want = ""; pending = ""; prevBlank = 0; next
  }
  {
    if (pending != "") fail("the " pending " marker is not followed by a fenced block")
    want = ""; pending = ""; prevBlank = 0; indented = 0
  }
  END {
    if (indented && runsIndented && !markedIndented) fail("the indented block at the end starts a program but is not marked")
    if (n == 0) fail("no example found (markers: <!-- example: build --> or <!-- example: installed -->)")
    exit bad
  }
' "$readme"

# The values that differ from run to run, masked alike on both sides.
mask() {
  sed -E \
    -e 's/\r$//' \
    -e 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:.]+ [^ ]+ #<time> <host> #' \
    -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z/<time>/g' \
    -e 's/\.cpp:[0-9]+:/.cpp:<line>:/g' \
    -e 's/elapsed time: [0-9.]+[a-zµ]+/elapsed time: <elapsed>/g' \
    -e 's/0x[0-9a-f]+/0x<address>/g' \
    -e 's/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}/<uuid>/g' \
    -e 's/(Task-Input: )[A-Za-z0-9+\/=]+(\.\.\.)?/\1<base64>/' \
    -e 's/[ \t]+$//' |
    awk '{ line[NR] = $0 } END { n = NR; while (n > 0 && line[n] == "") n--; for (i = 1; i <= n; i++) print line[i] }'
}

status=0
for script in "$work"/[0-9][0-9][0-9].sh; do
  id="${script%.sh}"
  kind="$(cat "$id.kind")"
  line="$(cat "$id.line")"
  box="$id.d"
  # As the package lays it out: the plugin's ../tmp is a root-owned link to its variable data.
  mkdir -p "$box/tmp" "$box/opt/orvane-scripting-plugin/bin" "$box/varopt/orvane-scripting-plugin/tmp" \
           "$box/doc/orvane-scripting-plugin/examples"
  ln -s /var/opt/orvane-scripting-plugin/tmp "$box/opt/orvane-scripting-plugin/tmp"
  cp "$build/orvane-scripting-plugin" "$box/opt/orvane-scripting-plugin/bin/"
  cp "$src/packaging/scripting_agent_plugin_cfg.json" "$box/doc/orvane-scripting-plugin/examples/"
  cp "$readme" "$box/doc/orvane-scripting-plugin/"
  # A build folder inside /tmp would be hidden by the private /tmp: the real one is used then.
  privateTmp=1
  case "$build/" in /tmp/*) privateTmp=0 ;; esac
  set +e
  timeout 300 unshare --mount --propagation private -- bash -c '
    set -e
    box="$1" kind="$2" privateTmp="$3" build="$4" script="$5"
    if [ "$privateTmp" = 1 ]; then mount --bind "$box/tmp" /tmp; fi
    if [ "$kind" = installed ]; then
      mount --bind "$box/opt" /opt
      mount --bind "$box/varopt" /var/opt
      mount --bind "$box/doc" /usr/share/doc
    fi
    if [ "$privateTmp" = 1 ]; then cd /tmp; else cd "$box/tmp"; fi
    PATH="$build:$PATH" exec bash -euo pipefail "$script"
  ' example "$box" "$kind" "$privateTmp" "$build" "$script" >"$id.out" 2>&1
  rc=$?
  set -e
  if [ -n "$show" ]; then
    echo "== README.md:$line ($kind example, exit status $rc)"
    cat "$id.out"
    if [ -s "$id.out" ] && [ -n "$(tail -c 1 "$id.out")" ]; then echo; fi
    continue
  fi
  if [ "$rc" -ne 0 ]; then
    echo "README.md:$line: the $kind example ended with status $rc; it printed:"
    cat "$id.out"
    status=1
  elif [ -f "$id.expected" ] && ! diff -u --label "README.md:$line (as written)" --label "printed" \
                                     <(mask <"$id.expected") <(mask <"$id.out"); then
    echo "README.md:$line: the $kind example printed something else than the README shows (diff above)"
    status=1
  else
    echo "README.md:$line: $kind example ran as written"
  fi
done
exit "$status"
