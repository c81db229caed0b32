/*
 * Turns a percent-style format string and its arguments into text. Vappendf copies literal text,
 * parses each directive into a Spec and hands it to the next argument's Format; the functions for
 * single values render by verb and append the result, mostly through AppendPadded, which applies
 * width and alignment. Mistakes in the format are not returned as errors but written into the
 * output as markers starting with "%!". Output is appended to the caller's string, so text already
 * there stays.
 */
#include "common/fmt/format.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace fmt {

namespace {

void appendHex(std::string& out, unsigned long long v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, res.ptr);
}

}  // namespace

// The text "hi" under verb d gives %!d(string=hi). Width and flags do not affect the marker.
void AppendBadVerb(std::string& out, const Spec& spec, std::string_view typeName, std::string_view valueText) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += typeName;
  out += '=';
  out += valueText;
  out += ')';
}

// Width is a minimum counted in bytes, so longer text goes out whole. The minus flag wins over the
// zero flag, and zeros are used only for numeric text.
void AppendPadded(std::string& out, const Spec& spec, std::string_view text, bool numeric) {
  std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
  if (text.size() >= width) {
    out += text;
    return;
  }
  std::size_t pad = width - text.size();
  if (spec.minus) {
    out += text;
    out.append(pad, ' ');
  } else if (spec.zero && numeric) {
    // Zeros belong between sign and digits: -42 under %06d has signLen 1 and pad 3, which gives
    // -00042.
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
  char buf[40];
  char* p = buf;
  // Negating in unsigned arithmetic avoids signed overflow for the lowest long long:
  // -9223372036854775808 gets the magnitude 9223372036854775808, which a long long cannot hold.
  unsigned long long mag = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  if (value < 0) *p++ = '-';
  else if (spec.plus && spec.verb == 'd') *p++ = '+';
  switch (spec.verb) {
    case 'v':
    case 'd':
      p = std::to_chars(p, buf + sizeof buf, mag, 10).ptr;
      break;
    case 'x':
      if (spec.sharp) {
        *p++ = '0';
        *p++ = 'x';
      }
      p = std::to_chars(p, buf + sizeof buf, mag, 16).ptr;
      break;
    default: {
      // buf may already start with a sign, so the marker's number is rendered from the signed
      // value into a buffer of its own.
      char num[32];
      auto r = std::to_chars(num, num + sizeof num, value, 10);
      AppendBadVerb(out, spec, typeName, std::string_view(num, static_cast<std::size_t>(r.ptr - num)));
      return;
    }
  }
  AppendPadded(out, spec, std::string_view(buf, static_cast<std::size_t>(p - buf)), true);
}

// The plus flag has no effect here, unlike in FormatSigned.
void FormatUnsigned(std::string& out, const Spec& spec, unsigned long long value, std::string_view typeName) {
  char buf[40];
  char* p = buf;
  switch (spec.verb) {
    case 'v':
    case 'd':
      p = std::to_chars(p, buf + sizeof buf, value, 10).ptr;
      break;
    case 'x':
      if (spec.sharp) {
        *p++ = '0';
        *p++ = 'x';
      }
      p = std::to_chars(p, buf + sizeof buf, value, 16).ptr;
      break;
    default: {
      auto r = std::to_chars(buf, buf + sizeof buf, value, 10);
      AppendBadVerb(out, spec, typeName, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
      return;
    }
  }
  AppendPadded(out, spec, std::string_view(buf, static_cast<std::size_t>(p - buf)), true);
}

void FormatFloat(std::string& out, const Spec& spec, double value, std::string_view typeName) {
  char buf[64];
  std::to_chars_result r;
  // Without a precision, to_chars picks the shortest text that reads back as the same double, so
  // 0.1 stays 0.1. With one, the count of decimals is fixed: 2.5 under %.2v gives 2.50.
  if (spec.verb == 'v' && spec.precision < 0) r = std::to_chars(buf, buf + sizeof buf, value);
  else if (spec.verb == 'v') r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, spec.precision);
  else {
    r = std::to_chars(buf, buf + sizeof buf, value);
    AppendBadVerb(out, spec, typeName, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    return;
  }
  AppendPadded(out, spec, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), true);
}

void FormatBool(std::string& out, const Spec& spec, bool value) {
  std::string_view text = value ? "true" : "false";
  if (spec.verb == 'v') AppendPadded(out, spec, text);
  else AppendBadVerb(out, spec, "bool", text);
}

void FormatText(std::string& out, const Spec& spec, std::string_view value) {
  // Precision counts bytes of the value and applies before the verb is looked at, so %.2x of "abc"
  // encodes only "ab" and gives 6162.
  if (spec.precision >= 0 && static_cast<std::size_t>(spec.precision) < value.size()) value = value.substr(0, static_cast<std::size_t>(spec.precision));
  switch (spec.verb) {
    case 'v':
    case 's':
      AppendPadded(out, spec, value);
      return;
    case 'x': {
      static const char* digits = "0123456789abcdef";
      std::string hex;
      hex.reserve(value.size() * 2);
      // The unsigned type keeps bytes from 0x80 up from turning into negative indexes; 0xC3 splits
      // into 12 and 3 and gives c3.
      for (unsigned char c : value) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
      }
      AppendPadded(out, spec, hex);
      return;
    }
    default:
      AppendBadVerb(out, spec, "string", value);
  }
}

void FormatPointer(std::string& out, const Spec& spec, const void* address) {
  std::string text = "0x";
  appendHex(text, static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
  if (spec.verb == 'v' || spec.verb == 'p') AppendPadded(out, spec, text);
  else if (spec.verb == 'x') {
    // Under x the prefix appears only with the sharp flag, whereas v and p use the text that
    // already carries it.
    std::string hex;
    if (spec.sharp) hex = "0x";
    appendHex(hex, static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    AppendPadded(out, spec, hex);
  } else AppendBadVerb(out, spec, "ptr", text);
}

void FormatError(std::string& out, const Spec& spec, const errors::Error& error) {
  // An empty error prints as <nil>; a set one renders itself, so its detail object decides what
  // each verb and flag means.
  if (!error) {
    AppendNil(out, spec);
    return;
  }
  error.Detail()->Format(out, spec);
}

void AppendNil(std::string& out, const Spec& spec) {
  if (spec.verb == 'v' || spec.verb == 's') AppendPadded(out, spec, "<nil>");
  else AppendBadVerb(out, spec, "<nil>", "<nil>");
}

namespace detail {

// Sorting makes the output independent of the order the entries arrive in. It compares rendered
// keys as text, so 10 comes before 9. The vector is taken by value, which leaves the caller's own
// copy in its order.
void AppendSortedMap(std::string& out, std::vector<std::pair<std::string, std::string>> entries) {
  std::sort(entries.begin(), entries.end());
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
}

}  // namespace detail

// argIndex moves only when a directive consumes an argument; %% and a directive marked MISSING
// leave it alone.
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
    // Flags may come in any order and repeat. A zero counts as a flag only ahead of the width, so
    // %010d means zero padding and width 10.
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
          // The cap keeps v from overflowing while the remaining digits are still consumed, so
          // none is mistaken for the verb: 1234567 is read as 123456.
          if (v < 100000) v = v * 10 + (format[i] - '0');
          ++i;
        }
        target = v;
      }
    };
    readNumber(spec.width);
    if (i < n && format[i] == '.') {
      ++i;
      // A dot without digits means precision 0, so %.s prints a text as empty.
      spec.precision = 0;
      readNumber(spec.precision);
    }
    if (i >= n) {
      // Scanning ends here, but unused arguments are still reported below.
      out += "%!(NOVERB)";
      break;
    }
    // A verb is one UTF-8 character; all verbs in use are ASCII.
    char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    spec.verb = verb;
    if (argIndex >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    args[argIndex++].Format(out, spec);
  }
  // Surplus arguments are listed with type name and value, each under a default Spec.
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
  // The 16 bytes per argument are only a sizing guess to save reallocations; the string grows past
  // it when needed.
  out.reserve(format.size() + 16 * args.size());
  Vappendf(out, format, args);
  return out;
}

}  // namespace fmt
