// The members that read and write points in time. They sit apart from the rest of the reader and
// writer so that code using neither does not pull in the time library.
#include "common/errors/error.h"
#include "common/fmt/format.h"
#include "common/json/escape.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/timeutil/time.h"

namespace json {
namespace {

// The time library's message may quote the text it failed on; the text came from the sender, so
// anything but printable ASCII is masked before it goes into an error.
std::string printable(std::string text) {
  for (char& c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) c = '?';
  }
  return text;
}

}  // namespace

ObjectReader& ObjectReader::Field(std::string_view key, timeutil::Time& field) {
  if (const nlohmann::json* v = member(key)) {
    if (!v->is_string()) {
      error_ = TypeError(*v, PathOf(key), "time");
      return *this;
    }
    timeutil::Time t;
    if (auto err = timeutil::ParseRFC3339(v->get_ref<const std::string&>(), t)) {
      error_ = fmt::Errorf("json: cannot read string into field \"%s\" of type time: %s", PathOf(key),
                           printable(err.Text()));
      return *this;
    }
    field = t;
  }
  return *this;
}

Writer& Writer::Time(const timeutil::Time& t) { return String(timeutil::FormatRFC3339Nano(t)); }

}  // namespace json
