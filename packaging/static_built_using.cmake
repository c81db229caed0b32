# CPack post-build step: adds Static-Built-Using (the sources of the embedded libraries at the
# versions installed now, the moment the package is made) to the control file of the main
# package, which CPack's own fields cannot carry. The package is unpacked and built again by
# dpkg-deb with the same contents, owners and modes.
include(${CPACK_PLUGIN_SOURCE_DIR}/packaging/embedded.cmake)
plugin_static_built_using(${CPACK_PLUGIN_SOURCE_DIR}/packaging/embedded-packages value)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(file_name ${deb} NAME)
  if(NOT file_name STREQUAL CPACK_DEBIAN_FILE_NAME)
    continue()
  endif()
  # The binaries were linked against the versions of the last configuration (a package install
  # configures the build again): a package made from them after an upgrade without a rebuild
  # would name code they do not carry, so none is left.
  if(NOT value STREQUAL CPACK_PLUGIN_STATIC_BUILT_USING)
    file(REMOVE ${deb})
    message(FATAL_ERROR " embedded packages changed since the build (now ${value}): build again before packaging")
  endif()
  get_filename_component(folder ${deb} DIRECTORY)
  set(tree ${folder}/static-built-using.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "\nStatic-Built-Using:[^\n]*" "" control "${control}")
  string(REGEX REPLACE "\n(Description:)" "\nStatic-Built-Using: ${value}\n\\1" control "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
