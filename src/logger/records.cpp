/*
 * Builds the bytes of a log record in three shapes: a blank-separated text line, a JSON record,
 * and a general JSON form that falls back to plain text. Everything appends to a string owned by
 * the caller and nothing is kept between calls. The two JSON forms share the string escaper, the
 * value encoder and the member writer, and a `html` flag picks the escaping rule. They treat a
 * value that cannot be encoded differently: JSONRecord drops that entry, GeneralJSON gives up on
 * JSON for the whole content.
 */
#include "logger/records.h"

#include <charconv>
#include <cmath>

#include "support/json/escape.h"
#include "support/text/text.h"
#include "support/timeutil/time.h"

namespace logger {

namespace {

// Calendar fields of a Unix second in UTC.
timeutil::Time::Civil civilFromUnix(std::int64_t seconds) { return timeutil::Time::FromUnix(seconds).ToCivil(); }

// The sign is written ahead of the zeros and does not count towards `width`: -5 at width 4 gives
// "-0005". A value with more digits than `width` is written in full.
void appendPadded(std::string& out, std::int64_t value, int width) {
  char buf[24];
  bool negative = value < 0;
  // Negating in unsigned arithmetic keeps the lowest 64-bit value defined, whose magnitude does
  // not fit a signed integer.
  std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  auto res = std::to_chars(buf, buf + sizeof buf, mag);
  int len = static_cast<int>(res.ptr - buf);
  if (negative) out += '-';
  for (int i = len; i < width; ++i) out += '0';
  out.append(buf, res.ptr);
}

void appendDateTime(std::string& out, const timeutil::Time::Civil& c, char dateSep, char middle, char timeSep) {
  appendPadded(out, c.year, 4);
  out += dateSep;
  appendPadded(out, c.month, 2);
  out += dateSep;
  appendPadded(out, c.day, 2);
  out += middle;
  appendPadded(out, c.hour, 2);
  out += timeSep;
  appendPadded(out, c.minute, 2);
  out += timeSep;
  appendPadded(out, c.second, 2);
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid (overlong
// forms, surrogates and values past U+10FFFF are invalid).
std::size_t utf8Length(std::string_view s) {
  // `s` must not be empty, since its first byte is read without a check; the caller passes a tail
  // that holds at least one byte.
  const auto b0 = static_cast<unsigned char>(s[0]);
  // A position past the end counts as no continuation byte, so a sequence cut off by the end of
  // the text is invalid rather than read out of bounds.
  auto cont = [&](std::size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80 in an overlong
  // form. They reach the final return of 0, as does a stray continuation byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    // After 0xE0, a second byte below 0xA0 would encode a value under U+0800, which fits two
    // bytes; after 0xED, one above 0x9F would land in the surrogates U+D800 to U+DFFF.
    if (b0 == 0xE0 && b1 < 0xA0) return 0;
    if (b0 == 0xED && b1 > 0x9F) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    // After 0xF0, a second byte below 0x90 would encode a value under U+10000, which fits three
    // bytes; after 0xF4, one above 0x8F would pass U+10FFFF.
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

constexpr char kHex[] = "0123456789abcdef";

// The two escaping rules: the record's own (`html` false) and the general form's, which is the
// json module's (adds '<', '>', '&', U+2028 and U+2029).
void appendJSONString(std::string& out, std::string_view text, bool html) {
  if (html) {
    json::AppendString(out, text);
    return;
  }
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the run of bytes that need no escape in one piece.
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(text, i, run - i);
      i = run;
      // Without this exit, a text that ends in plain bytes would have the byte after its end
      // examined below.
      if (i == text.size()) break;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8Length(text.substr(i));
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    out.append(text, i, len);
    i += len;
  }
  out += '"';
}

// Encodes a data value; false when it cannot be encoded (non-finite numbers, binary or discarded
// values), in which case `out` holds a partial text the caller throws away.
bool appendValue(std::string& out, const nlohmann::json& value, bool html) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: out += "null"; return true;
    case T::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case T::number_integer: json::AppendInteger(out, value.get<std::int64_t>()); return true;
    case T::number_unsigned: json::AppendInteger(out, value.get<std::uint64_t>()); return true;
    case T::number_float: {
      const double d = value.get<double>();
      // The json library would print a non-finite number as null; refusing it here lets the caller
      // decide what to do with the value.
      if (!std::isfinite(d)) return false;
      out += nlohmann::json(d).dump();
      return true;
    }
    case T::string: appendJSONString(out, value.get_ref<const std::string&>(), html); return true;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        // A failure deep inside a nested value travels up through every level at once and leaves
        // the brackets open, so `out` must not be used after false.
        if (!appendValue(out, element, html)) return false;
      }
      out += ']';
      return true;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ',';
        first = false;
        appendJSONString(out, k, html);
        out += ':';
        if (!appendValue(out, v, html)) return false;
      }
      out += '}';
      return true;
    }
    default: return false;
  }
}

// Writes `"key":"value"` members of one object, skipping empty values, with commas between.
class MemberWriter {
 public:
  // One writer serves one object: `first_` remembers whether a comma is due, so each new object
  // needs a fresh writer. The braces are the caller's job, and `out` must outlive the writer.
  MemberWriter(std::string& out, bool html) : out_(out), html_(html) {}
  // Leaves the text right after the colon, so the caller has to append exactly one value before
  // the next key.
  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    appendJSONString(out_, k, html_);
    out_ += ':';
  }
  void text(std::string_view k, std::string_view v, bool always = false) {
    // The test comes before key(), so a skipped member leaves neither a name nor a comma behind.
    if (v.empty() && !always) return;
    key(k);
    appendJSONString(out_, v, html_);
  }

 private:
  std::string& out_;
  bool html_;
  bool first_ = true;
};

void appendPosition(std::string& out, std::string_view file, unsigned line) {
  out += file;
  out += ':';
  json::AppendInteger(out, line);
}

// The default text of a time for the plain-text fallback: "2024-03-05 14:07:09.5 +0000 UTC".
void appendPlainTime(std::string& out, const timeutil::Time& t) { out += timeutil::FormatText(t); }

// A data value in the plain-text form: texts bare, non-finite numbers as NaN, +Inf and -Inf.
std::string plainValue(const nlohmann::json& v) {
  // Top-level texts come out bare, while texts nested in an array or object keep their JSON quotes
  // because they go through dump().
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  }
  // The replace handler substitutes invalid UTF-8; the library's default handler would throw from
  // here.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The fallback for content that GeneralJSON cannot encode. Text fields are copied without escaping
// and empty ones keep their label, so the result is for reading rather than parsing. The time is
// the event's own Date.
std::string plainText(const LogContent& content) {
  const Event& e = content.Event;
  std::string out = "{Event:{Date:";
  appendPlainTime(out, e.Date);
  out += " Source:" + e.Source + " LogLevel:" + e.LogLevel + " Message:" + e.Message + " ID:" + e.ID +
         " Description:" + e.Description + " Duration:";
  json::AppendInteger(out, e.Duration);
  out += " Error:";
  if (e.Error) {
    out += "{ID:" + e.Error->ID + " Message:" + e.Error->Message + " Type:" + e.Error->Type +
           " StackTrace:" + e.Error->StackTrace + "}";
  } else {
    out += "<nil>";
  }
  out += " Data:map[";
  bool first = true;
  for (const auto& [k, v] : e.Data) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += plainValue(v);
  }
  out += "] Audit:";
  out += e.Audit ? e.Audit->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : std::string("<nil>");
  const Resource& r = content.Resource;
  out += "} Resource:{ClientID:" + r.ClientID + " PartnerID:" + r.PartnerID + " CorrelationID:" + r.CorrelationID +
         " RequestID:" + r.RequestID + " UserID:" + r.UserID + " CompanyID:" + r.CompanyID + " SiteID:" + r.SiteID +
         " AgentID:" + r.AgentID + " EndpointID:" + r.EndpointID + "}}";
  return out;
}

}  // namespace

// Integer division rounds towards zero, so a time before 1970 needs a correction to keep the
// nanoseconds in 0..999999999. One nanosecond before the epoch first gives 0 and -1, then becomes
// seconds -1 and nanos 999999999.
Stamp Stamp::From(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    sec -= 1;
  }
  return Stamp{sec, static_cast<std::int32_t>(rem)};
}

// Scans backwards and stops at index 1, which is what leaves a leading '/' uncounted: "/x/a/b.cpp"
// gives "a/b.cpp", but "/a/b.cpp" stays whole. The result is a view into `path` and lives no
// longer than its text.
std::string_view ShortSourcePath(std::string_view path) {
  int seen = 0;
  for (std::size_t i = path.size(); i-- > 1;) {
    if (path[i] == '/' && ++seen == 2) return path.substr(i + 1);
  }
  return path;
}

// Differs from ShortSourcePath for a path whose second-to-last '/' is the first character:
// "/a/b.cpp" gives "a/b.cpp" here. The result is again a view into `path`.
std::string_view ShortCallerPath(std::string_view path) {
  const std::size_t last = path.rfind('/');
  // With the last '/' at index 0 there is nothing in front of it to search, and `last - 1` would
  // wrap round to a search of the whole path.
  if (last == std::string_view::npos || last == 0) return path;
  const std::size_t previous = path.rfind('/', last - 1);
  if (previous == std::string_view::npos) return path;
  return path.substr(previous + 1);
}

void AppendTextTime(std::string& out, Stamp t) {
  appendDateTime(out, civilFromUnix(t.seconds), '/', ' ', ':');
  out += '.';
  // Division drops the digits below a microsecond and the padding keeps six places: 123456789
  // gives "123456", 5000 gives "000005".
  appendPadded(out, t.nanos / 1000, 6);
}

void AppendRFC3339UTC(std::string& out, Stamp t) { AppendRFC3339(out, t.seconds, t.nanos, 0); }

void AppendRFC3339(std::string& out, std::int64_t unixSeconds, std::int32_t nanos, std::int32_t offsetSeconds) {
  out += timeutil::FormatRFC3339Nano(timeutil::Time::FromUnix(unixSeconds, nanos, offsetSeconds));
}

std::string TextLine(Stamp t, std::string_view hostName, std::string_view serviceName, std::string_view transactionID,
                     const Position& pos, std::string_view levelField, std::string_view message) {
  std::string line;
  line.reserve(64 + hostName.size() + serviceName.size() + transactionID.size() + pos.file.size() + message.size());
  AppendTextTime(line, t);
  line += ' ';
  line += hostName;
  line += ' ';
  line += serviceName;
  line += ' ';
  line += transactionID;
  line += ' ';
  if (pos.known) {
    appendPosition(line, ShortSourcePath(pos.file), pos.line);
    line += ':';
  } else {
    line += "????:0:";
  }
  line += ' ';
  line += levelField;
  line += ' ';
  line += message;
  // The empty test has to come first, because back() on an empty view is undefined.
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void AppendRecordString(std::string& out, std::string_view text) { appendJSONString(out, text, false); }

// Assembles the record in a fixed key order. The event's own Date and LogLevel are not consulted:
// the time comes from `t` and the Type from `levelWord`, so a caller has to pass the values it
// wants shown.
std::string JSONRecord(const Position& pos, Stamp t, std::string_view levelWord, const LogContent& content,
                       const Host& host, const Service& service) {
  std::string out;
  out.reserve(256 + content.Event.Message.size());
  out += '{';
  if (pos.known) {
    out += "\"Caller\":\"";
    // The position goes through the escaper like any text: a path may hold any byte.
    std::string caller;
    appendPosition(caller, ShortCallerPath(pos.file), pos.line);
    std::string escaped;
    AppendRecordString(escaped, caller);
    // The escaper puts quotes round its result, so the first and last characters are cut off here;
    // the quotes written by hand around this value take their place.
    out.append(escaped, 1, escaped.size() - 2);
    out += "\",";
  }
  const Event& e = content.Event;
  out += "\"Event\":{\"Date\":\"";
  AppendRFC3339UTC(out, t);
  out += '"';
  // Can put a comma before every member because Date has already been written as the first one.
  auto member = [&](std::string_view k, std::string_view v) {
    if (v.empty()) return;
    out += ',';
    AppendRecordString(out, k);
    out += ':';
    AppendRecordString(out, v);
  };
  member("Source", e.Source);
  // A level word made up of white space trims to nothing, and then the Type key is left out.
  member("Type", text::TrimSpace(levelWord));
  member("Message", e.Message);
  member("Id", e.ID);
  member("Description", e.Description);
  if (e.Duration != 0) {
    out += ",\"Duration\":";
    json::AppendInteger(out, e.Duration);
  }
  // Once an error is present its four members are written even when empty, unlike the fields
  // around it.
  if (e.Error) {
    out += ",\"Error\":{\"ID\":";
    AppendRecordString(out, e.Error->ID);
    out += ",\"Message\":";
    AppendRecordString(out, e.Error->Message);
    out += ",\"Type\":";
    AppendRecordString(out, e.Error->Type);
    out += ",\"StackTrace\":";
    AppendRecordString(out, e.Error->StackTrace);
    out += '}';
  }
  // Data entries become direct members of the Event object, beside Source and Message. Each value
  // is encoded into a string of its own first, so one that fails can be skipped without leaving
  // half a member in the record.
  for (const auto& [k, v] : e.Data) {
    std::string encoded;
    if (!appendValue(encoded, v, false)) continue;
    out += ',';
    AppendRecordString(out, k);
    out += ':';
    out += encoded;
  }
  if (e.Audit) {
    std::string encoded;
    if (appendValue(encoded, *e.Audit, false)) {
      out += ",\"Audit\":";
      out += encoded;
    }
  }
  out += "},\"Host\":{";
  {
    // The braces are written outside the writer, so an object whose members are all empty still
    // appears as {}.
    MemberWriter m(out, false);
    m.text("HostName", host.Name);
  }
  out += "},\"Service\":{";
  {
    MemberWriter m(out, false);
    m.text("Name", service.Name);
    m.text("Version", service.Version);
    m.text("Owner", service.Owner);
    m.text("BuildNumber", service.BuildNumber);
    m.text("CommitId", service.CommitSHA);
    m.text("BuildVersion", service.BuildVersion);
    m.text("Environment", service.Environment);
  }
  out += "},\"Resource\":{";
  {
    // These keys end in "Id" where GeneralJSON writes "ID", so the names of the two forms cannot
    // be merged without changing one output.
    const Resource& r = content.Resource;
    MemberWriter m(out, false);
    m.text("ClientId", r.ClientID);
    m.text("PartnerId", r.PartnerID);
    m.text("CorrelationId", r.CorrelationID);
    m.text("UserId", r.UserID);
    m.text("CompanyId", r.CompanyID);
    m.text("SiteId", r.SiteID);
    m.text("AgentId", r.AgentID);
    m.text("EndpointId", r.EndpointID);
    m.text("RequestId", r.RequestID);
  }
  out += "}}\n";
  return out;
}

std::string GeneralJSON(const LogContent& content) {
  const Event& e = content.Event;
  // The offset is added so that the year is judged as it will be printed: 23:30 UTC on 31 December
  // 9999 with an offset of 3600 seconds falls in year 10000 and goes to plain text.
  const timeutil::Time::Civil civil = civilFromUnix(e.Date.UnixSeconds() + e.Date.Offset());
  std::string out = "{\"Event\":{";
  bool good = civil.year >= 0 && civil.year <= 9999;
  if (good) {
    MemberWriter m(out, true);
    m.key("Date");
    out += '"';
    AppendRFC3339(out, e.Date.UnixSeconds(), e.Date.Nanosecond(), e.Date.Offset());
    out += '"';
    m.text("Source", e.Source);
    m.text("Type", e.LogLevel);
    m.text("Message", e.Message);
    m.text("Id", e.ID);
    m.text("Description", e.Description);
    if (e.Duration != 0) {
      m.key("Duration");
      json::AppendInteger(out, e.Duration);
    }
    if (e.Error) {
      m.key("Error");
      // Empty members are skipped here, so an error without any text becomes {}.
      out += '{';
      MemberWriter inner(out, true);
      inner.text("Id", e.Error->ID);
      inner.text("Message", e.Error->Message);
      inner.text("Type", e.Error->Type);
      inner.text("StackTrace", e.Error->StackTrace);
      out += '}';
    }
    if (!e.Data.empty()) {
      m.key("Data");
      out += '{';
      bool first = true;
      for (const auto& [k, v] : e.Data) {
        if (!first) out += ',';
        first = false;
        appendJSONString(out, k, true);
        out += ':';
        // The loop carries on after a failure; the broken text does no harm because the whole of
        // `out` is thrown away below.
        if (!appendValue(out, v, true)) good = false;
      }
      out += '}';
    }
    if (e.Audit) {
      m.key("Audit");
      if (!appendValue(out, *e.Audit, true)) good = false;
    }
  }
  if (!good) return plainText(content);
  out += "},\"Resource\":{";
  const Resource& r = content.Resource;
  MemberWriter m(out, true);
  m.text("ClientID", r.ClientID);
  m.text("PartnerID", r.PartnerID);
  m.text("CorrelationID", r.CorrelationID);
  m.text("RequestID", r.RequestID);
  m.text("UserID", r.UserID);
  m.text("CompanyID", r.CompanyID);
  m.text("SiteID", r.SiteID);
  m.text("AgentID", r.AgentID);
  m.text("EndpointID", r.EndpointID);
  // No line feed follows, unlike JSONRecord.
  out += "}}";
  return out;
}

}  // namespace logger
