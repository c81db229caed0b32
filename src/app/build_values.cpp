// The only translation unit that sees the generated build values: every build that changes a
// source or the revision writes them anew, and only this small file is then compiled again.

#include "app/metadata.h"
#include "plugin_build_values.h"

namespace app {

namespace {

SymanticVersion versionOf(const std::int64_t (&parts)[4]) { return {parts[0], parts[1], parts[2], parts[3]}; }

}  // namespace

BuildValues CompiledBuildValues() {
  BuildValues values;
  values.fixedFileInfo = {versionOf(build::kFileVersion), versionOf(build::kProductVersion), build::kFileType};
  values.stringFileInfo = {build::kFileDescription, build::kLegalCopyright, build::kOriginalFilename,
                           build::kProductVersionText, build::kProductName};
  values.compiledOn = build::kCompiledOn;
  values.buildSHA = build::kBuildCommitSHA;
  return values;
}

}  // namespace app
