# Writes the header of build-time values (run by the build with cmake -P, not at configure time,
# so that a rebuild after a new commit or a source change carries the new revision and time):
#   -DSOURCE_DIR=   the source tree
#   -DTEMPLATE=     build_values.h.in
#   -DMETADATA=     the metadata document (JSON)
#   -DOUTPUT=       the header to write; left untouched when its text would not change
#   -DBUILD_SHA=    a revision given by the builder; empty: the tree's own git revision, if any

# The compile time in the RFC 1123 form with a numeric zone. SOURCE_DATE_EPOCH, when set, fixes it
# for reproducible builds.
string(TIMESTAMP PLUGIN_COMPILED_ON "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(PLUGIN_EFFECTIVE_SHA "${BUILD_SHA}")
if(PLUGIN_EFFECTIVE_SHA STREQUAL "")
  # Only a checkout of this very tree counts: a source tarball unpacked inside some other
  # repository must not pick up that repository's revision.
  execute_process(COMMAND git rev-parse --show-toplevel HEAD
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE git_out OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE git_rc)
  if(git_rc EQUAL 0)
    string(REPLACE "\n" ";" git_out "${git_out}")
    list(LENGTH git_out git_lines)
    if(git_lines EQUAL 2)
      list(GET git_out 0 git_top)
      list(GET git_out 1 git_sha)
      file(REAL_PATH "${git_top}" git_top)
      file(REAL_PATH "${SOURCE_DIR}" source_real)
      if(git_top STREQUAL source_real)
        set(PLUGIN_EFFECTIVE_SHA "${git_sha}")
      endif()
    endif()
  endif()
endif()

file(READ "${METADATA}" PLUGIN_METADATA_DOCUMENT)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
