# The Debian packages the static binaries embed (packaging/embedded-packages): their installed
# versions against the minimums, and the Static-Built-Using field that names their sources.
# Included by the build at configure time and by the package's post-build step.

# Reads the list: "package minimum" pairs into <out> as a flat list.
function(plugin_read_embedded_packages list_file out)
  file(STRINGS ${list_file} lines REGEX "^[^#]")
  set(pairs "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([^ \t]+)[ \t]+([^ \t]+)" matched "${line}")
    if(matched)
      list(APPEND pairs ${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    endif()
  endforeach()
  set(${out} ${pairs} PARENT_SCOPE)
endfunction()

# Checks every listed package against its minimum. A package missing or older stops the
# configuration with one line naming the package and the version to install when <strict>
# holds (a static build: its binaries carry the code), and is a warning otherwise.
function(plugin_check_embedded_packages list_file strict)
  plugin_read_embedded_packages(${list_file} pairs)
  set(level WARNING)
  if(strict)
    set(level FATAL_ERROR)
  endif()
  find_program(PLUGIN_DPKG_QUERY dpkg-query)
  find_program(PLUGIN_DPKG dpkg)
  if(NOT PLUGIN_DPKG_QUERY OR NOT PLUGIN_DPKG)
    message(${level} "no dpkg-query: the versions of the embedded libraries cannot be checked")
    return()
  endif()
  while(pairs)
    list(POP_FRONT pairs name minimum)
    execute_process(COMMAND ${PLUGIN_DPKG_QUERY} -W "-f=\${db:Status-Abbrev} \${Version}" ${name}
                    OUTPUT_VARIABLE status RESULT_VARIABLE rc ERROR_QUIET)
    set(installed "")
    if(rc EQUAL 0 AND status MATCHES "^ii +([^ ]+)")
      set(installed ${CMAKE_MATCH_1})
    endif()
    if(installed)
      execute_process(COMMAND ${PLUGIN_DPKG} --compare-versions ${installed} ge ${minimum}
                      RESULT_VARIABLE older)
      if(older EQUAL 0)
        continue()
      endif()
      set(have "${name} ${installed} is older than its security minimum")
    else()
      set(have "${name} is not installed")
    endif()
    # Indented, so that CMake prints the text as one line.
    message(${level} " ${have}: install ${name} ${minimum} or later (scripts/setup does)")
  endwhile()
endfunction()

# The Static-Built-Using value: each listed package's source package and source version as
# dpkg-query reports them now, "source (= version)", sorted, each source once.
function(plugin_static_built_using list_file out)
  plugin_read_embedded_packages(${list_file} pairs)
  set(names "")
  while(pairs)
    list(POP_FRONT pairs name minimum)
    list(APPEND names ${name})
  endwhile()
  execute_process(COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})\n" ${names}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-query failed on ${names}: the package cannot say what it embeds")
  endif()
  string(STRIP "${text}" text)
  string(REPLACE "\n" ";" sources "${text}")
  list(REMOVE_DUPLICATES sources)
  list(SORT sources)
  list(JOIN sources ", " value)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
