# Makes the debug-symbols package beside the package CPack has just made (CPack runs it after the
# package: CPACK_POST_BUILD_SCRIPTS). The package <name>-dbgsym_<version>_<arch>.ddeb holds the
# plugin's debug file as /usr/lib/debug/.build-id/<first two digits>/<other digits>.debug, the
# place where gdb, addr2line users and the plugin's own call-stack reader look for it by the
# build id, and it depends on exactly the package version whose binary carries that build id.
# From the CPack configuration:
#   CPACK_PLUGIN_DEBUG_FILE   the debug file written by split_debug.cmake
#   CPACK_PLUGIN_READELF      readelf
#   CPACK_PACKAGE_DIRECTORY   where the packages go (cpack -B)
#   CPACK_PACKAGE_NAME, CPACK_PACKAGE_VERSION, CPACK_DEBIAN_PACKAGE_ARCHITECTURE,
#   CPACK_DEBIAN_PACKAGE_MAINTAINER

foreach(var CPACK_PLUGIN_DEBUG_FILE CPACK_PLUGIN_READELF CPACK_PACKAGE_DIRECTORY)
  if("${${var}}" STREQUAL "")
    message(FATAL_ERROR "dbgsym_package.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${CPACK_PLUGIN_DEBUG_FILE}")
  message(FATAL_ERROR "no debug file ${CPACK_PLUGIN_DEBUG_FILE}: build the plugin first")
endif()

execute_process(COMMAND env LC_ALL=C "${CPACK_PLUGIN_READELF}" -n "${CPACK_PLUGIN_DEBUG_FILE}"
                OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${CPACK_PLUGIN_DEBUG_FILE} has no build id")
endif()
set(idHead ${CMAKE_MATCH_1})
set(idRest ${CMAKE_MATCH_2})

set(name ${CPACK_PACKAGE_NAME}-dbgsym)
set(outDir "${CPACK_PACKAGE_DIRECTORY}")
set(out "${outDir}/${name}_${CPACK_PACKAGE_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.ddeb")
set(stage "${outDir}/_dbgsym")
set(target usr/lib/debug/.build-id/${idHead}/${idRest}.debug)

file(REMOVE_RECURSE "${stage}")
set(dirMode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(fileMode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(MAKE_DIRECTORY "${stage}/DEBIAN" "${stage}/usr/lib/debug/.build-id/${idHead}" "${stage}/usr/share/doc")
# Its documentation (copyright, changelog) is that of the package it depends on, as Debian's own
# debug-symbols packages have it.
file(CREATE_LINK ${CPACK_PACKAGE_NAME} "${stage}/usr/share/doc/${name}" SYMBOLIC)
file(COPY_FILE "${CPACK_PLUGIN_DEBUG_FILE}" "${stage}/${target}")
file(CHMOD "${stage}/${target}" PERMISSIONS ${fileMode})
foreach(dir DEBIAN usr usr/lib usr/lib/debug usr/lib/debug/.build-id usr/lib/debug/.build-id/${idHead} usr/share
            usr/share/doc)
  file(CHMOD "${stage}/${dir}" PERMISSIONS ${dirMode})
endforeach()
file(SIZE "${stage}/${target}" bytes)
math(EXPR kib "(${bytes} + 1023) / 1024")
file(MD5 "${stage}/${target}" md5)
file(WRITE "${stage}/DEBIAN/md5sums" "${md5}  ${target}\n")
file(WRITE "${stage}/DEBIAN/control"
"Package: ${name}
Version: ${CPACK_PACKAGE_VERSION}
Architecture: ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
Maintainer: ${CPACK_DEBIAN_PACKAGE_MAINTAINER}
Installed-Size: ${kib}
Depends: ${CPACK_PACKAGE_NAME} (= ${CPACK_PACKAGE_VERSION})
Section: debug
Priority: optional
Auto-Built-Package: debug-symbols
Build-Ids: ${idHead}${idRest}
Description: debug symbols for ${CPACK_PACKAGE_NAME}
")
foreach(f control md5sums)
  file(CHMOD "${stage}/DEBIAN/${f}" PERMISSIONS ${fileMode})
endforeach()

execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${stage}" "${out}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
file(REMOVE_RECURSE "${stage}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb: ${log}")
endif()
message(STATUS "Debug symbols: ${out} generated.")
