/*
 * Turns a printf-style format and a list of type-erased values into text. Vappendf copies the
 * literal parts, parses a directive into a fresh Spec and passes it with the next value to
 * Arg::Format, which reaches the functions here through the header's templates. These build the
 * value's text and mostly end in AppendPadded for the width, or in AppendBadVerb when the verb
 * does not fit. Output is appended to the caller's string, so nested values such as an error's
 * cause can be written in place by calling back into FormatValue or FormatError.
 */
#include "support/format/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "support/errors/exception.h"

namespace format {

namespace {

void appendHex(std::string& out, unsigned long long v) {
  // A 64-bit value needs at most 16 hex digits, so the conversion cannot run out of room and its
  // error code is not checked.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, res.ptr);
}

// Characters of a UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t runeCount(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, which is what the mask tests: "é" is C3 A9 and
  // counts as 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Byte length of the first `runes` characters of `text`.
std::size_t runePrefix(std::string_view text, std::size_t runes) {
  std::size_t i = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The stop comes only at the start of the next character, so the continuation bytes of the
      // last one kept are included: for "aéb" and 2 the result is 3 bytes. A text with fewer
      // characters gives its whole length.
      if (runes == 0) break;
      --runes;
    }
    ++i;
  }
  return i;
}

// Byte length of the UTF-8 sequence a lead byte announces (1 for ASCII and stray bytes).
std::size_t sequenceLength(unsigned char lead) {
  // Bytes from 0xF8 up start no valid sequence; they fail this test and get 1 from the next line.
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Integer digits with the sign, '+' / ' ' flags, precision (minimum digits) and '#' prefix.
void appendInteger(std::string& out, const Spec& spec, bool negative, unsigned long long magnitude) {
  char digits[32];
  int base = spec.verb == 'x' ? 16 : 10;
  auto r = std::to_chars(digits, digits + sizeof digits, magnitude, base);
  std::string_view body(digits, static_cast<std::size_t>(r.ptr - digits));
  std::string text;
  // The order of the appends is the order of the output: sign, prefix, precision zeros, digits.
  // With 'v' the '+' flag asks for field names and is passed down to nested fields, so it must not
  // put a sign on their numbers.
  if (negative) text += '-';
  else if (spec.plus && spec.verb != 'v') text += '+';
  else if (spec.space) text += ' ';
  if (spec.verb == 'x' && spec.sharp) text += "0x";
  // An explicit precision of 0 prints no digits for the value 0; a sign or prefix already added
  // stays.
  if (spec.precision == 0 && magnitude == 0) body = {};
  // For -42 with %.5d, three zeros are added after the sign, giving "-00042".
  if (spec.precision > 0 && body.size() < static_cast<std::size_t>(spec.precision))
    text.append(static_cast<std::size_t>(spec.precision) - body.size(), '0');
  text += body;
  // With a precision the zero flag is ignored, as padding would change the digits shown.
  Spec padding = spec;
  if (spec.precision >= 0) padding.zero = false;
  AppendPadded(out, padding, text, true);
}

}  // namespace

// Writes directly to `out`, so the directive's width and flags have no effect on a marker.
void AppendBadVerb(std::string& out, const Spec& spec, std::string_view typeName, std::string_view valueText) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += typeName;
  out += '=';
  out += valueText;
  out += ')';
}

void AppendPadded(std::string& out, const Spec& spec, std::string_view text, bool numeric) {
  // An unset width is -1 and becomes 0 here; the text is then appended as it is, without counting
  // its characters.
  std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
  std::size_t length = width == 0 ? 0 : runeCount(text);
  if (length >= width) {
    out += text;
    return;
  }
  // Cannot wrap around, because length >= width has already returned.
  std::size_t pad = width - length;
  // Tested before the zero flag, so '-' wins when both are given: zeros on the right would change
  // a number.
  if (spec.minus) {
    out += text;
    out.append(pad, ' ');
  } else if (spec.zero && numeric) {
    // The sign has to stay in front of the zeros: "-42" at width 6 becomes "-" + "000" + "42".
    std::size_t signLen = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    out += text.substr(0, signLen);
    out.append(pad, '0');
    out += text.substr(signLen);
  } else {
    out.append(pad, ' ');
    out += text;
  }
}

void FormatSigned(std::string& out, const Spec& spec, long long value, std::string_view typeName) {
  if (spec.verb != 'v' && spec.verb != 'd' && spec.verb != 'x') {
    char num[32];
    auto r = std::to_chars(num, num + sizeof num, value, 10);
    AppendBadVerb(out, spec, typeName, std::string_view(num, static_cast<std::size_t>(r.ptr - num)));
    return;
  }
  // Negating in unsigned arithmetic also works for the smallest long long, whose positive
  // counterpart does not fit the signed type. The sign travels separately, so -255 with %x prints
  // "-ff".
  unsigned long long magnitude =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  appendInteger(out, spec, value < 0, magnitude);
}

void FormatUnsigned(std::string& out, const Spec& spec, unsigned long long value, std::string_view typeName) {
  if (spec.verb != 'v' && spec.verb != 'd' && spec.verb != 'x') {
    char num[32];
    auto r = std::to_chars(num, num + sizeof num, value, 10);
    AppendBadVerb(out, spec, typeName, std::string_view(num, static_cast<std::size_t>(r.ptr - num)));
    return;
  }
  appendInteger(out, spec, false, value);
}

namespace {

// Shortest text that reads back as the same number, in exponent form when the decimal exponent
// is below -4 or 6 and more (1e+06, 1.5e-05), plain otherwise (100000, 0.0001).
std::string shortestFloat(double value) {
  // Expects a finite value, since the text must contain an 'e'; FormatFloat handles NaN and
  // infinities before calling. The buffer suffices because the plain form is only used for
  // exponents from -4 to 5.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  std::size_t e = text.find('e');
  int exponent = 0;
  // std::from_chars accepts '-' but not '+', so a plus is stepped over: "1e+06" is read from "06"
  // and "1.5e-05" from "-05".
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  if (exponent < -4 || exponent >= 6) return std::string(text);
  // Overwrites the buffer that `text` points into; `text` must not be read after this.
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(fixed.ptr - buf));
}

}  // namespace

void FormatFloat(std::string& out, const Spec& spec, double value, std::string_view typeName) {
  std::string text;
  // NaN and infinities are settled before the verb is looked at, so they print as these words even
  // under a verb that would otherwise give a marker.
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value < 0 ? "-Inf" : "+Inf";
  } else if (spec.verb == 'v' || spec.verb == 'g') {
    if (spec.precision < 0) {
      text = shortestFloat(value);
    } else {
      // P significant digits never take more than P plus sign, point, leading zeros and exponent;
      // a fixed-size buffer would leave a long precision with unwritten bytes.
      const int digits = std::max(spec.precision, 1);
      text.resize(static_cast<std::size_t>(digits) + 32);
      auto r = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::general, digits);
      // A failed conversion leaves the text empty, which the next line replaces with the shortest
      // form.
      text.resize(r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - text.data()) : 0);
      if (text.empty()) text = shortestFloat(value);
    }
  } else if (spec.verb == 'f') {
    // The largest double has 309 digits before the point; with a sign, the point and the 100
    // decimals allowed below that is 411 characters, so raising the cap means checking this size
    // too.
    char buf[512];
    int precision = spec.precision < 0 ? 6 : std::min(spec.precision, 100);
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
    if (r.ec == std::errc()) text.assign(buf, r.ptr);
    else text = shortestFloat(value);
  } else {
    AppendBadVerb(out, spec, typeName, shortestFloat(value));
    return;
  }
  if (spec.plus && spec.verb != 'v' && !text.empty() && text[0] != '-' && text[0] != '+') text.insert(0, 1, '+');
  // Only finite numbers count as numeric, so %08f pads "+Inf" with spaces, not zeros.
  AppendPadded(out, spec, text, !std::isnan(value) && !std::isinf(value));
}

void FormatBool(std::string& out, const Spec& spec, bool value) {
  std::string_view text = value ? "true" : "false";
  if (spec.verb == 'v' || spec.verb == 't') AppendPadded(out, spec, text);
  else AppendBadVerb(out, spec, "bool", text);
}

void FormatText(std::string& out, const Spec& spec, std::string_view value) {
  // The precision cuts whole characters, never a UTF-8 sequence in the middle.
  if (spec.precision >= 0) value = value.substr(0, runePrefix(value, static_cast<std::size_t>(spec.precision)));
  switch (spec.verb) {
    case 'v':
    case 's':
      AppendPadded(out, spec, value);
      return;
    case 'x': {
      static const char* digits = "0123456789abcdef";
      std::string hex;
      hex.reserve(value.size() * 2);
      // The bytes must be unsigned: as a negative char, a byte above 0x7F would index outside the
      // digit table.
      for (unsigned char c : value) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
      }
      AppendPadded(out, spec, hex);
      return;
    }
    case 'q': {
      static const char* digits = "0123456789abcdef";
      std::string quoted = "\"";
      for (unsigned char c : value) {
        switch (c) {
          case '"': quoted += "\\\""; break;
          case '\\': quoted += "\\\\"; break;
          case '\n': quoted += "\\n"; break;
          case '\r': quoted += "\\r"; break;
          case '\t': quoted += "\\t"; break;
          default:
            // Remaining control bytes become \x and two digits, such as \x1b; bytes from 0x80 up
            // pass unchanged, which keeps UTF-8 text readable.
            if (c < 0x20 || c == 0x7f) {
              quoted += "\\x";
              quoted += digits[c >> 4];
              quoted += digits[c & 15];
            } else {
              quoted += static_cast<char>(c);
            }
        }
      }
      quoted += '"';
      AppendPadded(out, spec, quoted);
      return;
    }
    default:
      AppendBadVerb(out, spec, "string", value);
  }
}

void FormatPointer(std::string& out, const Spec& spec, const void* address) {
  std::string text = "0x";
  appendHex(text, static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
  // The "0x" is part of the 'v' and 'p' forms, whereas 'x' shows it only with '#'.
  if (spec.verb == 'v' || spec.verb == 'p') AppendPadded(out, spec, text);
  else if (spec.verb == 'x') {
    std::string hex;
    if (spec.sharp) hex = "0x";
    appendHex(hex, static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    AppendPadded(out, spec, hex);
  } else AppendBadVerb(out, spec, "ptr", text);
}

namespace {

// The forms of a coded error: see errors::Exception.
void formatException(std::string& out, const Spec& spec, const errors::Exception& ex) {
  // With 's' only the code and a newline are written; the data, stack and cause belong to 'v'.
  if (spec.verb == 's') {
    out += ex.Code();
    out += '\n';
    return;
  }
  if (spec.verb != 'v') return;
  // A fresh Spec keeps the outer width and precision away from the data and the cause; only '+' is
  // carried down.
  Spec sub;
  sub.verb = 'v';
  sub.plus = spec.plus;
  out += ex.Code();
  out += '\n';
  if (const auto& data = ex.DataTable(); data && !data->empty()) {
    out += "\tdata-";
    FormatValue(out, sub, *data);
    out += '\n';
  }
  const errors::Stack& stack = ex.Stack();
  // Plain %v shows just the first frame; %+v shows the whole stack.
  for (std::size_t i = 0; i < stack.size() && (i == 0 || spec.plus); ++i) errors::AppendFrame(out, stack[i]);
  if (ex.Cause()) {
    // Recurses through FormatError, so a cause that is itself coded prints its own code, frames
    // and cause in turn.
    FormatError(out, sub, ex.Cause());
    out += '\n';
  }
}

}  // namespace

void FormatError(std::string& out, const Spec& spec, const errors::Error& error) {
  if (!error) {
    AppendNil(out, spec);
    return;
  }
  // dynamic_cast gives null for a null detail as well as for one of another type, so both go on to
  // the plain text forms, which are written without padding.
  if (const auto* coded = dynamic_cast<const errors::Exception*>(error.Detail().get())) {
    formatException(out, spec, *coded);
  } else if (spec.verb == 'v' || spec.verb == 's') {
    out += error.Text();
  } else {
    AppendBadVerb(out, spec, "error", error.Text());
  }
}

void AppendNil(std::string& out, const Spec& spec) {
  if (spec.verb == 'v' || spec.verb == 's') {
    AppendPadded(out, spec, "<nil>");
  } else {
    // No type is known here, so the marker has only the verb, as in "%!d(<nil>)".
    out += "%!";
    out += spec.verb;
    out += "(<nil>)";
  }
}

void Vappendf(std::string& out, std::string_view format, std::span<const Arg> args) {
  std::size_t argIndex = 0;
  std::size_t i = 0;
  const std::size_t n = format.size();
  while (i < n) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec spec;
    // Flags may come in any order and repeat. A leading '0' is consumed here, so "%05d" means the
    // zero flag and width 5.
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '+') spec.plus = true;
      else if (c == '-') spec.minus = true;
      else if (c == '#') spec.sharp = true;
      else if (c == '0') spec.zero = true;
      else if (c == ' ') spec.space = true;
      else break;
    }
    auto readNumber = [&](int& target) {
      if (i < n && format[i] >= '0' && format[i] <= '9') {
        int v = 0;
        while (i < n && format[i] >= '0' && format[i] <= '9') {
          // Digits past this bound are skipped, not added, so the number stays below 1000000 and
          // cannot overflow: 12345678 is read as 123456.
          if (v < 100000) v = v * 10 + (format[i] - '0');
          ++i;
        }
        target = v;
      }
    };
    readNumber(spec.width);
    if (i < n && format[i] == '.') {
      ++i;
      // Set before reading because readNumber leaves its target alone when no digit follows: "%.f"
      // means precision 0, not the default.
      spec.precision = 0;
      readNumber(spec.precision);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      // Leaves the loop but not the function, so values left over are still reported below.
      break;
    }
    // A verb is one UTF-8 character. Every verb with a meaning is ASCII; a longer one is kept
    // whole in its marker so that the output stays valid UTF-8.
    std::size_t verbLength = std::min(sequenceLength(static_cast<unsigned char>(format[i])), n - i);
    std::string_view verbText = format.substr(i, verbLength);
    i += verbLength;
    // Takes no value and ignores flags and width, so "%5%" prints a single '%'.
    if (verbText == "%") {
      out += '%';
      continue;
    }
    if (argIndex >= args.size()) {
      out += "%!";
      out += verbText;
      out += "(MISSING)";
      continue;
    }
    if (verbLength > 1) {
      // The value is consumed even though its verb is unknown, which keeps later directives
      // matched to their own values.
      const Arg& arg = args[argIndex++];
      out += "%!";
      out += verbText;
      out += '(';
      out += arg.TypeName();
      out += '=';
      arg.Format(out, Spec{});
      out += ')';
      continue;
    }
    spec.verb = verbText[0];
    args[argIndex++].Format(out, spec);
  }
  // For "a %d" with 1 and 2 the result is "a 1%!(EXTRA int=2)".
  if (argIndex < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argIndex; k < args.size(); ++k) {
      if (k > argIndex) out += ", ";
      out += args[k].TypeName();
      out += '=';
      args[k].Format(out, Spec{});
    }
    out += ')';
  }
}

std::string Vsprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  // The 16 bytes per value are only a guess to save reallocations; the string grows past it when
  // needed.
  out.reserve(format.size() + 16 * args.size());
  Vappendf(out, format, args);
  return out;
}

}  // namespace format
