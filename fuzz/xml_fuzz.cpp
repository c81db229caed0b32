// Script output that looks like XML, converted into result objects: malformed, deep or
// entity-laden documents must fail cleanly and leave what the caller already had alone, and the
// check that decides whether to convert must reach the same verdict as the conversion itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "xmltojson/xmltojson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  xmltojson::Objects objects;
  objects.Objects.push_back(xmltojson::Object{{xmltojson::Property{"kept", "before"}}});
  errors::Error err = xmltojson::Parse(text, objects);
  FUZZ_CHECK(xmltojson::Check(text).Text() == err.Text());
  FUZZ_CHECK(!objects.Objects.empty());
  FUZZ_CHECK(objects.Objects.front().Object.size() == 1);
  FUZZ_CHECK(objects.Objects.front().Object.front().Name == "kept");
  if (err) {
    FUZZ_CHECK(!err.Text().empty());
    FUZZ_CHECK(objects.Objects.size() == 1);
    return 0;
  }

  const std::size_t count = objects.Objects.size();
  std::vector<xmltojson::JSON> tables = xmltojson::ToJSON(std::move(objects));
  FUZZ_CHECK(tables.size() == count);
  const std::string* kept = tables.front().Find("kept");
  FUZZ_CHECK(kept != nullptr && *kept == "before");
  return 0;
}
