# Splits a linked program into the binary that ships and its debug file, run by the build after
# linking (cmake -P):
#   -DPROGRAM=   the linked program; stripped in place
#   -DNM= -DOBJCOPY= -DXZ=   the tools
#
# PROGRAM.debug receives the debug information and the full symbol table (for gdb and addr2line;
# the debug-symbols package installs it under its build id). The program keeps its build id, a
# .gnu_debuglink naming PROGRAM.debug, and .gnu_debugdata: an xz-compressed ELF file holding only
# the function symbols, from which the call-stack reader and gdb take the function of every frame
# when no debug file is at hand. It costs a tenth of what the plain symbol table would add.
#
# The debug file must not carry .gnu_debugdata itself: a reader that finds that section in the
# debug file takes its names and never reads the file's own line tables.

foreach(var PROGRAM NM OBJCOPY XZ)
  if("${${var}}" STREQUAL "")
    message(FATAL_ERROR "split_debug.cmake needs -D${var}=")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${err}")
  endif()
endfunction()

set(work "${PROGRAM}.split")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

run("${OBJCOPY}" --only-keep-debug "${PROGRAM}" "${PROGRAM}.debug")
file(CHMOD "${PROGRAM}.debug" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Code symbols only (global, local, weak and indirect functions): data symbols name no frame.
execute_process(COMMAND "${NM}" --format=posix --defined-only "${PROGRAM}"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} ${PROGRAM}: ${err}")
endif()
string(REGEX MATCHALL "[^\n]+ [TtWi] [^\n]*" lines "${symbols}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " [TtWi] .*" "" name "${line}")
  string(APPEND names "${name}\n")
endforeach()
file(WRITE "${work}/names" "${names}")

# The symbol table alone: the debug file's program sections are already empty, -S drops its
# debug sections and every symbol not named.
run("${OBJCOPY}" -S --remove-section .comment --keep-symbols "${work}/names" "${PROGRAM}.debug" "${work}/table")
run("${XZ}" --compress --force --keep "${work}/table")
run("${OBJCOPY}" --strip-all --add-section ".gnu_debugdata=${work}/table.xz"
    "--add-gnu-debuglink=${PROGRAM}.debug" "${PROGRAM}")
file(REMOVE_RECURSE "${work}")
