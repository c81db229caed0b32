#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/io/io.h"
#include "support/timeutil/time.h"

namespace app {

/// A four-part version number as the metadata document writes it (major, minor, patch, build).
/// Its text form is the four numbers joined by full stops; the zero value reads 0.0.0.0.
struct SymanticVersion {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
  std::int64_t Build = 0;

  /// "1.0.1166.0".
  std::string String() const;

  template <class V>
  void visitFields(V&& v) const {
    v("Major", Major);
    v("Minor", Minor);
    v("Patch", Patch);
    v("Build", Build);
  }
};

/// The numeric part of the metadata document: file and product version and the file type code
/// ("01" for an application). Not read from the executable itself; empty until filled.
struct FixedFileInfo {
  SymanticVersion FileVersion;
  SymanticVersion ProductVersion;
  std::string FileType;

  template <class V>
  void visitFields(V&& v) const {
    v("FileVersion", FileVersion);
    v("ProductVersion", ProductVersion);
    v("FileType", FileType);
  }
};

/// The descriptive texts of the metadata document. `Filename` is the program's own name as the
/// command-line frame shows it; empty texts mean the document did not carry them.
struct StringFileInfo {
  std::string Description;     // "FileDescription"
  std::string Copyright;       // "LegalCopyright"
  std::string Filename;        // "OriginalFilename"
  std::string ProductVersion;  // "ProductVersion"
  std::string ProductName;     // "ProductName"

  template <class V>
  void visitFields(V&& v) const {
    v("Description", Description);
    v("Copyright", Copyright);
    v("Filename", Filename);
    v("ProductVersion", ProductVersion);
    v("ProductName", ProductName);
  }
};

/// What the program knows about its own build: the compiled-in metadata document, the build's
/// compile time and source revision, and when this process first asked for it. `BuildSHA` is
/// empty for a build without a revision; times are never zero once the record has been made.
struct Metadata {
  app::FixedFileInfo FixedFileInfo;
  app::StringFileInfo StringFileInfo;
  timeutil::Time RunningSince;
  timeutil::Time CompiledOn;
  std::string BuildSHA;

  template <class V>
  void visitFields(V&& v) const {
    v("FixedFileInfo", FixedFileInfo);
    v("StringFileInfo", StringFileInfo);
    v("RunningSince", RunningSince);
    v("CompiledOn", CompiledOn);
    v("BuildSHA", BuildSHA);
  }
};

/// The build-time inputs of a `Metadata` record: the values of the metadata document (read by
/// the build, so the program parses no document), the compile time in RFC 1123 form with a
/// numeric zone ("Mon, 09 Mar 2026 08:00:35 +0000") and the source revision (empty when the
/// build has none).
struct BuildValues {
  app::FixedFileInfo fixedFileInfo;
  app::StringFileInfo stringFileInfo;
  std::string compiledOn;
  std::string buildSHA;
};

/// The values compiled into this binary.
BuildValues CompiledBuildValues();

/// Makes one `Metadata` record on its first `Get` and hands out the same record afterwards. The
/// process has one over the compiled-in values (`GetMetadata`); tests make their own with other
/// build values, clock and diagnostic stream.
class MetadataSource {
 public:
  struct Options {
    /// Current time; empty: timeutil::Time::Now().
    std::function<timeutil::Time()> now;
    /// Where an unreadable compile time is reported (text and line end); nullptr: standard output.
    io::Writer* diagnostics = nullptr;
  };

  explicit MetadataSource(BuildValues values);
  MetadataSource(BuildValues values, Options options);

  /// The record. Making it cannot fail: a document the build could not read fails the build,
  /// and an unreadable compile time is reported and replaced (see Options).
  const Metadata& Get();

 private:
  BuildValues values_;
  Options options_;
  std::optional<Metadata> record_;
};

/// The process-wide record over the compiled-in values, made on the first call.
const Metadata& GetMetadata();
/// The process-wide source behind `GetMetadata`.
MetadataSource& ProcessMetadata();

}  // namespace app
