#pragma once

#include <string>

#include "support/errors/error.h"
#include "support/io/io.h"
#include "support/timeutil/time.h"
#include "app/metadata.h"

namespace app {

/// What the `Version` command prints: the program's name, versions, source revision, compile
/// time and start time. `LastModifiedOn` is never filled and stays the zero time; `BuildSHA` is
/// empty for a build without a revision.
struct Version {
  std::string Name;
  std::string FileVersion;
  std::string ProductVersion;
  timeutil::Time LastModifiedOn;
  std::string BuildSHA;
  timeutil::Time CompiledOn;
  timeutil::Time RunningSince;

  template <class V>
  void visitFields(V&& v) const {
    v("Name", Name);
    v("FileVersion", FileVersion);
    v("ProductVersion", ProductVersion);
    v("LastModifiedOn", LastModifiedOn);
    v("BuildSHA", BuildSHA);
    v("CompiledOn", CompiledOn);
    v("RunningSince", RunningSince);
  }
};

/// The version record of a metadata record.
Version VersionOf(const Metadata& md);

/// Compact JSON with the keys "name", "file_version", "product_version", "lastModifiedOn",
/// "build_sha", "compiled_on", "running_since" in that order; times in RFC 3339 with up to nine
/// fraction digits. No line end.
std::string EncodeVersion(const Version& v);

/// Writes the encoded version record of `source`'s metadata to `w` in one write; gives the write
/// error.
errors::Error WriteVersion(io::Writer& w, MetadataSource& source);

}  // namespace app
