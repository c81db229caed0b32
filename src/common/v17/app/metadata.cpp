/*
 * Builds the program's metadata record from the compiled-in build values and an embedded JSON
 * document. ProcessMetadata holds the one source for the process; its first Get parses the build
 * time, creates the record and lets FillFromDocument add the version and description fields. Later
 * calls return that same record.
 */
#include "common/v17/app/metadata.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/fmt/format.h"
#include "common/json/parse.h"
#include "common/json/reader.h"

namespace app {

// Major 3, Minor 2, Patch 1 and Build 0 give 3.2.1.0.
std::string SymanticVersion::String() const { return fmt::Sprintf("%v.%v.%v.%v", Major, Minor, Patch, Build); }

namespace {

void bindVersion(json::ObjectReader& r, SymanticVersion& v) {
  r.Field("Major", v.Major).Field("Minor", v.Minor).Field("Patch", v.Patch).Field("Build", v.Build);
}

}  // namespace

// A document that does not parse leaves out untouched; problems met while binding fields are
// collected in the reader and returned at the end.
errors::Error FillFromDocument(std::string_view document, Metadata& out) {
  nlohmann::json dom;
  if (errors::Error err = json::Parse(document, dom)) return err;
  json::ObjectReader reader(dom, "app.Metadata");
  // The record's own times and revision come from the build, never from the document.
  reader.Object("FixedFileInfo", "app.FixedFileInfo", [&](json::ObjectReader& r) {
    r.Object("FileVersion", "app.SymanticVersion", [&](json::ObjectReader& v) { bindVersion(v, out.FixedFileInfo.FileVersion); });
    r.Object("ProductVersion", "app.SymanticVersion",
             [&](json::ObjectReader& v) { bindVersion(v, out.FixedFileInfo.ProductVersion); });
    r.Field("FileType", out.FixedFileInfo.FileType);
  });
  reader.Object("StringFileInfo", "app.StringFileInfo", [&](json::ObjectReader& r) {
    r.Field("FileDescription", out.StringFileInfo.Description)
        .Field("LegalCopyright", out.StringFileInfo.Copyright)
        .Field("OriginalFilename", out.StringFileInfo.Filename)
        .Field("ProductVersion", out.StringFileInfo.ProductVersion)
        .Field("ProductName", out.StringFileInfo.ProductName);
  });
  return reader.Error();
}

MetadataSource::MetadataSource(BuildValues values) : MetadataSource(std::move(values), Options{}) {}

MetadataSource::MetadataSource(BuildValues values, Options options)
    : values_(std::move(values)), options_(std::move(options)) {}

std::pair<const Metadata&, errors::Error> MetadataSource::Get() {
  // Held for the whole build, so concurrent first callers wait and then find the finished record.
  std::lock_guard<std::mutex> lock(mu_);
  if (record_) return {*record_, errors::Error{}};

  auto now = [this] { return options_.now ? options_.now() : timeutil::Time::Now(); };
  timeutil::Time compiledOn;
  if (errors::Error err = timeutil::ParseRFC1123Z(values_.compiledOn, compiledOn)) {
    // A broken build value must not stop the program; the report goes where the operator of a
    // hand-started binary sees it.
    io::FdWriter stdoutWriter(STDOUT_FILENO);
    io::Writer& diagnostics = options_.diagnostics != nullptr ? *options_.diagnostics : stdoutWriter;
    (void)diagnostics.Write(err.Text() + "\n");
    compiledOn = now();
  }

  // The record is stored before it is filled, so the returned reference points into this source
  // and must not outlive it. It stays in place even when the document fails, and that error goes
  // only to the call that built it.
  Metadata& md = record_.emplace();
  // This is the time of the first Get, not of process start.
  md.RunningSince = now();
  md.BuildSHA = values_.buildSHA;
  md.CompiledOn = compiledOn;
  errors::Error err = FillFromDocument(values_.document, md);
  return {md, err};
}

MetadataSource& ProcessMetadata() {
  // A local static is built on first use, and the language makes that initialisation thread-safe.
  static MetadataSource source(CompiledBuildValues());
  return source;
}

std::pair<const Metadata&, errors::Error> GetMetadata() { return ProcessMetadata().Get(); }

}  // namespace app
