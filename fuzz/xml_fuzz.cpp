// Script output that looks like XML, converted into result objects: malformed, deep or
// entity-laden documents must fail cleanly with a text, the check that decides whether to convert
// must reach the same verdict as the conversion itself, and the objects handed over one at a time
// must be the ones converted whole.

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

  auto objects = xmltojson::Parse(text);
  FUZZ_CHECK(xmltojson::Check(text).Text() == objects.Err().Text());
  if (!objects) {
    FUZZ_CHECK(!objects.Err().Text().empty());
    return 0;
  }

  const std::size_t count = objects->Objects.size();
  std::vector<xmltojson::JSON> tables = xmltojson::ToJSON(std::move(*objects));
  FUZZ_CHECK(tables.size() == count);
  std::vector<xmltojson::JSON> handed;
  FUZZ_CHECK(!xmltojson::ForEachObject(text, [&handed](const xmltojson::Table& t) { handed.push_back(t.ToMap()); }));
  FUZZ_CHECK(handed == tables);
  return 0;
}
