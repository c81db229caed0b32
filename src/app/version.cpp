#include "app/version.h"

#include <string_view>

#include "support/json/json.h"

namespace app {

Version VersionOf(const Metadata& md) {
  Version v;
  v.Name = md.StringFileInfo.Filename;
  v.FileVersion = md.FixedFileInfo.FileVersion.String();
  v.ProductVersion = md.StringFileInfo.ProductVersion;
  v.BuildSHA = md.BuildSHA;
  v.CompiledOn = md.CompiledOn;
  v.RunningSince = md.RunningSince;
  return v;
}

std::string EncodeVersion(const Version& v) {
  std::string out;
  out.reserve(256);
  auto member = [&out](std::string_view key, std::string_view value) {
    out += out.empty() ? '{' : ',';
    json::AppendString(out, key);
    out += ':';
    json::AppendString(out, value);
  };
  member("name", v.Name);
  member("file_version", v.FileVersion);
  member("product_version", v.ProductVersion);
  member("lastModifiedOn", timeutil::FormatRFC3339Nano(v.LastModifiedOn));
  member("build_sha", v.BuildSHA);
  member("compiled_on", timeutil::FormatRFC3339Nano(v.CompiledOn));
  member("running_since", timeutil::FormatRFC3339Nano(v.RunningSince));
  out += '}';
  return out;
}

errors::Error WriteVersion(io::Writer& w, MetadataSource& source) {
  return w.Write(EncodeVersion(VersionOf(source.Get())));
}

}  // namespace app
