# Writes the header of build-time values (run by the build with cmake -P, not at configure time,
# so that a rebuild after a new commit or a source change carries the new revision and time):
#   -DSOURCE_DIR=   the source tree
#   -DTEMPLATE=     build_values.h.in
#   -DMETADATA=     the metadata document (JSON), read here into constants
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

# The metadata document is read here, by the build, and the program carries its values as
# constants: nothing is parsed when the program runs. Keys are matched without regard to letter
# case (an exact spelling first, else the greatest folded match in byte order); other keys are
# skipped, as are members that are null. A value of the wrong kind fails the build.
file(READ "${METADATA}" document)

function(fail what)
  message(FATAL_ERROR "metadata document ${METADATA}: ${what}")
endfunction()

# The name of the member of `json` (an object) that `key` selects, or "" when there is none.
function(member_name out json key)
  set(chosen "")
  string(JSON count ERROR_VARIABLE err LENGTH "${json}")
  if(err)
    fail("${err}")
  endif()
  if(count GREATER 0)
    string(TOLOWER "${key}" folded)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON name MEMBER "${json}" ${i})
      if(name STREQUAL key)
        set(chosen "${name}")
        break()
      endif()
      string(TOLOWER "${name}" nameFolded)
      if(nameFolded STREQUAL folded AND (chosen STREQUAL "" OR name STRGREATER chosen))
        set(chosen "${name}")
      endif()
    endforeach()
  endif()
  set(${out} "${chosen}" PARENT_SCOPE)
endfunction()

# The member's JSON type (NULL when missing) and value.
function(member out outType json key)
  member_name(name "${json}" "${key}")
  if(name STREQUAL "")
    set(${outType} NULL PARENT_SCOPE)
    return()
  endif()
  string(JSON type TYPE "${json}" "${name}")
  string(JSON value GET "${json}" "${name}")
  set(${outType} ${type} PARENT_SCOPE)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# An object member: its text, or "{}" when missing or null.
function(object_member out json key where)
  member(value type "${json}" "${key}")
  if(type STREQUAL NULL)
    set(value "{}")
  elseif(NOT type STREQUAL OBJECT)
    fail("\"${where}${key}\" is ${type}, not an object")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(text_member out json key where)
  member(value type "${json}" "${key}")
  if(type STREQUAL NULL)
    set(value "")
  elseif(NOT type STREQUAL STRING)
    fail("\"${where}${key}\" is ${type}, not a text")
  elseif(value MATCHES "\\)plugin_metadata\"")
    fail("\"${where}${key}\" holds the text that ends the program's literal")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# A four-part version: "Major, Minor, Patch, Build" as C++ integers (zero where missing).
function(version_member out json key where)
  object_member(version "${json}" "${key}" "${where}")
  set(parts "")
  foreach(part Major Minor Patch Build)
    member(value type "${version}" ${part})
    if(type STREQUAL NULL)
      set(value 0)
    elseif(NOT type STREQUAL NUMBER OR NOT value MATCHES "^-?[0-9]+$")
      fail("\"${where}${key}.${part}\" is not an integer")
    endif()
    list(APPEND parts "${value}")
  endforeach()
  list(JOIN parts ", " parts)
  set(${out} "${parts}" PARENT_SCOPE)
endfunction()

string(JSON documentType ERROR_VARIABLE documentError TYPE "${document}")
if(documentError)
  fail("${documentError}")
elseif(NOT documentType STREQUAL OBJECT)
  fail("the document is ${documentType}, not an object")
endif()
object_member(fixed "${document}" FixedFileInfo "")
version_member(PLUGIN_FILE_VERSION "${fixed}" FileVersion "FixedFileInfo.")
version_member(PLUGIN_PRODUCT_VERSION "${fixed}" ProductVersion "FixedFileInfo.")
text_member(PLUGIN_FILE_TYPE "${fixed}" FileType "FixedFileInfo.")
object_member(strings "${document}" StringFileInfo "")
text_member(PLUGIN_FILE_DESCRIPTION "${strings}" FileDescription "StringFileInfo.")
text_member(PLUGIN_LEGAL_COPYRIGHT "${strings}" LegalCopyright "StringFileInfo.")
text_member(PLUGIN_ORIGINAL_FILENAME "${strings}" OriginalFilename "StringFileInfo.")
text_member(PLUGIN_PRODUCT_VERSION_TEXT "${strings}" ProductVersion "StringFileInfo.")
text_member(PLUGIN_PRODUCT_NAME "${strings}" ProductName "StringFileInfo.")

configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
