#include "app/metadata.h"

#include <unistd.h>

#include "support/format/format.h"

namespace app {

std::string SymanticVersion::String() const { return format::Sprintf("%v.%v.%v.%v", Major, Minor, Patch, Build); }

MetadataSource::MetadataSource(BuildValues values) : MetadataSource(std::move(values), Options{}) {}

MetadataSource::MetadataSource(BuildValues values, Options options)
    : values_(std::move(values)), options_(std::move(options)) {}

const Metadata& MetadataSource::Get() {
  if (record_) return *record_;

  auto now = [this] { return options_.now ? options_.now() : timeutil::Time::Now(); };
  auto parsed = timeutil::ParseRFC1123Z(values_.compiledOn);
  timeutil::Time compiledOn = parsed ? *parsed : timeutil::Time();
  if (const errors::Error& err = parsed.Err()) {
    // A broken build value must not stop the program; the report goes where the operator of a
    // hand-started binary sees it.
    io::FdWriter stdoutWriter(STDOUT_FILENO);
    io::Writer& diagnostics = options_.diagnostics != nullptr ? *options_.diagnostics : stdoutWriter;
    (void)diagnostics.Write(err.Text() + "\n");
    compiledOn = now();
  }

  Metadata& md = record_.emplace();
  md.FixedFileInfo = values_.fixedFileInfo;
  md.StringFileInfo = values_.stringFileInfo;
  md.RunningSince = now();
  md.BuildSHA = values_.buildSHA;
  md.CompiledOn = compiledOn;
  return md;
}

MetadataSource& ProcessMetadata() {
  static MetadataSource source(CompiledBuildValues());
  return source;
}

const Metadata& GetMetadata() { return ProcessMetadata().Get(); }

}  // namespace app
