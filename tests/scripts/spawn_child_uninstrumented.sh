#!/usr/bin/env bash
# The spawn child runs on the parent's memory between clone and exec: a sanitizer hook called
# there works on the parent's sanitizer state. Checks in a sanitizer build that the child's
# functions in the spawn object call nothing but libc's raw entry points.
# Usage: spawn_child_uninstrumented.sh OBJECT...   (the spawn object is picked from the list)
set -euo pipefail
obj=""
for o in "$@"; do
  case "$o" in */spawn.cpp.o) obj="$o" ;; esac
done
[ -n "$obj" ] || { echo "no spawn.cpp.o among the objects"; exit 1; }

# Call targets inside every function whose name has "::child" in it: relocations (calls out of
# the object) and direct calls within it, which must go to another such function (checked too).
listing="$(objdump -dr --no-show-raw-insn -C "$obj")"
functions="$(grep -cE '^[0-9a-f]+ <.*::child[A-Za-z]*\(.*>:$' <<<"$listing" || true)"
[ "$functions" -ge 2 ] || { echo "child functions not found in $obj"; exit 1; }
targets="$(awk '/^[0-9a-f]+ <.*>:$/ {inchild = ($0 ~ /::child[A-Za-z]*\(/); next}
                !inchild {next}
                /R_X86_64_/ {sub(/^.*R_X86_64_[A-Z0-9_]+[ \t]+/, ""); print; next}
                /\t(call|jmp)[a-z]* +[0-9a-f]+ </ && !/\+0x[0-9a-f]+>$/ {sub(/^[^<]*</, ""); sub(/>$/, ""); print}' <<<"$listing" |
           sed -E 's/[-+]0x[0-9a-f]+$//' | sort -u)"
echo "child call targets:"
echo "$targets"
bad="$(grep -vE '^(\.rodata.*|\.bss|\.data|syscall|__errno_location|.*::child[A-Za-z]*\(.*)$' <<<"$targets" || true)"
if [ -n "$bad" ]; then
  echo "the spawn child calls instrumented or unexpected code:"
  echo "$bad"
  exit 1
fi
