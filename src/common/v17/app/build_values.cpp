// The only translation unit that sees the generated build values: every build that changes a
// source or the revision writes them anew, and only this small file is then compiled again.

#include "common/v17/app/metadata.h"
#include "plugin_build_values.h"

namespace app {

BuildValues CompiledBuildValues() {
  return BuildValues{build::kMetadataDocument, build::kCompiledOn, build::kBuildCommitSHA};
}

}  // namespace app
