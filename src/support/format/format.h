#pragma once

// printf-style value formatting for log lines and messages.
//
// Verbs: %v (default form), %+v (records with field names), %s (text), %d (decimal integer),
// %x (lower-case hexadecimal), %% (a percent sign); also %q (quoted text), %t (boolean) and %f
// (fixed-point number). Flags '+', '-', '#', '0', ' ', a width and a precision are parsed; the
// width pads the formatted value and counts characters, not bytes; a precision cuts a text to that
// many characters and gives an integer that many digits at least. A verb that does not fit its
// value, a missing value or extra values never fail: they print marker texts instead:
//   %!d(string=abc)        verb d on a text
//   %!v(MISSING)           no value left for a verb
//   %!(EXTRA int=1, ...)   values left over after the format
//   %!(NOVERB)             a lone '%' at the end of the format
//
// Values: texts, integers, floating numbers, booleans, errors (errors::Error; a coded error
// writes its code, stack and cause as errors::Exception describes), durations and
// points in time (with their own headers included), lists, maps, optional and pointer-like
// values (absent ones print "<nil>"), types with a `String()` member, and records. Maps print in
// key order: map[a:1 b:2]. A record lists
// its fields once with a member template:
//
//   template <class V> void visitFields(V&& visit) const { visit("A", a); visit("B", b); }
//
// so that %v prints {a b} and %+v prints {A:a B:b}; the verb reaches every field, nested records
// included. A pointer-like value that holds a record, a list or a map prints &{...}, &[...] or
// &map[...]; one that holds a value with a form of its own (error, String(), Formatter) prints that
// form; any other prints its address. Other types can specialise format::Formatter<T> (see below).

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/errors/error.h"

namespace format {

/// One parsed directive: verb and flags.
struct Spec {
  char verb = 'v';
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  int precision = -1;
};

/// Specialise for a type that needs a form of its own:
///   template <> struct Formatter<T> {
///     static constexpr std::string_view kTypeName = "T";
///     static void Format(std::string& out, const Spec& spec, const T& value);
///   };
template <class T>
struct Formatter;

// ---- building blocks (format.cpp) -------------------------------------------------------------

/// Appends the marker for a verb that does not fit: "%!<verb>(<type>=<value>)".
void AppendBadVerb(std::string& out, const Spec& spec, std::string_view typeName, std::string_view valueText);
/// Appends `text` padded to the directive's width ('-' pads on the right, '0' with zeros for numbers).
void AppendPadded(std::string& out, const Spec& spec, std::string_view text, bool numeric = false);
void FormatSigned(std::string& out, const Spec& spec, long long value, std::string_view typeName);
void FormatUnsigned(std::string& out, const Spec& spec, unsigned long long value, std::string_view typeName);
void FormatFloat(std::string& out, const Spec& spec, double value, std::string_view typeName);
void FormatBool(std::string& out, const Spec& spec, bool value);
void FormatText(std::string& out, const Spec& spec, std::string_view value);
void FormatPointer(std::string& out, const Spec& spec, const void* address);
void FormatError(std::string& out, const Spec& spec, const errors::Error& error);
void AppendNil(std::string& out, const Spec& spec);

namespace detail {

template <class T, class = void>
struct HasFormatter : std::false_type {};
template <class T>
struct HasFormatter<T, std::void_t<decltype(Formatter<T>::Format)>> : std::true_type {};

struct FieldProbe {
  template <class U>
  void operator()(std::string_view, const U&) const {}
};

template <class T>
concept Record = requires(const T& t) { t.visitFields(FieldProbe{}); };

template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
struct IsList : std::false_type {};
template <class T, class C, class A>
struct IsList<std::set<T, C, A>> : std::true_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct IsList<std::array<T, N>> : std::true_type {};
template <class T, std::size_t N>
struct IsList<std::span<T, N>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsOrderedMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsOrderedMap<std::map<K, V, C, A>> : std::true_type {};

}  // namespace detail

template <class T>
void FormatValue(std::string& out, const Spec& spec, const T& value);

/// The type name used in marker texts.
template <class T>
std::string_view TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::HasFormatter<U>::value) return Formatter<U>::kTypeName;
  else if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, errors::Error>) return "error";
  else if constexpr (detail::TextLike<U>) return "string";
  else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) return "int";
  else if constexpr (std::is_integral_v<U>) return "uint";
  else if constexpr (std::is_floating_point_v<U>) return "float64";
  else if constexpr (std::is_pointer_v<U> || detail::IsSmartPtr<U>::value) return "ptr";
  else if constexpr (detail::IsList<U>::value) return "slice";
  else if constexpr (detail::IsMap<U>::value) return "map";
  else return "value";
}

template <class T>
void FormatRecord(std::string& out, const Spec& spec, const T& value) {
  out += '{';
  bool first = true;
  Spec inner = spec;
  inner.width = -1;
  value.visitFields([&](std::string_view name, const auto& field) {
    if (!first) out += ' ';
    first = false;
    if (spec.plus) {
      out += name;
      out += ':';
    }
    FormatValue(out, inner, field);
  });
  out += '}';
}

template <class T>
void FormatList(std::string& out, const Spec& spec, const T& value) {
  out += '[';
  bool first = true;
  for (const auto& element : value) {
    if (!first) out += ' ';
    first = false;
    // std::vector<bool> hands out proxies: format them as the booleans they stand for.
    if constexpr (std::is_same_v<typename T::value_type, bool>) FormatValue(out, spec, static_cast<bool>(element));
    else FormatValue(out, spec, element);
  }
  out += ']';
}

template <class T>
void FormatMap(std::string& out, const Spec& spec, const T& value) {
  // Entries print in key order, so that unordered maps give a stable text too.
  using Entry = typename T::value_type;
  std::vector<const Entry*> entries;
  entries.reserve(value.size());
  for (const auto& entry : value) entries.push_back(&entry);
  if constexpr (!detail::IsOrderedMap<T>::value) {
    std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
  }
  out += "map[";
  bool first = true;
  for (const Entry* entry : entries) {
    if (!first) out += ' ';
    first = false;
    FormatValue(out, spec, entry->first);
    out += ':';
    FormatValue(out, spec, entry->second);
  }
  out += ']';
}

template <class T>
void FormatValue(std::string& out, const Spec& spec, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::HasFormatter<U>::value) {
    Formatter<U>::Format(out, spec, value);
  } else if constexpr (std::is_same_v<U, errors::Error>) {
    FormatError(out, spec, value);
  } else if constexpr (std::is_same_v<U, bool>) {
    FormatBool(out, spec, value);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    AppendNil(out, spec);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    // A null C string must not reach std::string_view.
    if (value == nullptr) AppendNil(out, spec);
    else FormatText(out, spec, std::string_view(value));
  } else if constexpr (detail::TextLike<U>) {
    FormatText(out, spec, std::string_view(value));
  } else if constexpr (std::is_enum_v<U>) {
    FormatSigned(out, spec, static_cast<long long>(value), "int");
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    FormatSigned(out, spec, static_cast<long long>(value), TypeName<U>());
  } else if constexpr (std::is_integral_v<U>) {
    FormatUnsigned(out, spec, static_cast<unsigned long long>(value), TypeName<U>());
  } else if constexpr (std::is_floating_point_v<U>) {
    FormatFloat(out, spec, static_cast<double>(value), TypeName<U>());
  } else if constexpr (detail::IsOptional<U>::value) {
    if (!value) AppendNil(out, spec);
    else FormatValue(out, spec, *value);
  } else if constexpr (std::is_pointer_v<U> || detail::IsSmartPtr<U>::value) {
    if (value == nullptr) {
      AppendNil(out, spec);
    } else if constexpr (std::is_void_v<std::remove_pointer_t<U>>) {
      FormatPointer(out, spec, value);
    } else {
      using Pointee = std::remove_cvref_t<decltype(*value)>;
      if constexpr (detail::Record<Pointee> && !detail::Stringer<Pointee> && !detail::HasFormatter<Pointee>::value) {
        out += '&';
        FormatRecord(out, spec, *value);
      } else if constexpr (detail::IsList<Pointee>::value || detail::IsMap<Pointee>::value) {
        out += '&';
        FormatValue(out, spec, *value);
      } else if constexpr (detail::HasFormatter<Pointee>::value || detail::Stringer<Pointee> ||
                           std::is_same_v<Pointee, errors::Error>) {
        // Values with a form of their own print that form through a pointer as well.
        FormatValue(out, spec, *value);
      } else {
        FormatPointer(out, spec, static_cast<const void*>(std::addressof(*value)));
      }
    }
  } else if constexpr (detail::Stringer<U>) {
    if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'x' || spec.verb == 'q') {
      FormatText(out, spec, value.String());
    } else if constexpr (detail::Record<U>) {
      FormatRecord(out, spec, value);
    } else {
      AppendBadVerb(out, spec, TypeName<U>(), value.String());
    }
  } else if constexpr (detail::Record<U>) {
    FormatRecord(out, spec, value);
  } else if constexpr (detail::IsList<U>::value) {
    FormatList(out, spec, value);
  } else if constexpr (detail::IsMap<U>::value) {
    FormatMap(out, spec, value);
  } else {
    static_assert(sizeof(U) == 0, "format: no form for this type; add visitFields, String() or format::Formatter");
  }
}

/// A type-erased reference to one value of a format call. It only holds the value's address; it
/// must not outlive the call it is made for.
class Arg {
 public:
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Arg>)
  Arg(const T& value)  // NOLINT(google-explicit-constructor): built implicitly from each value
      : value_(static_cast<const void*>(&value)), format_(&thunk<T>), typeName_(&nameThunk<T>) {}

  void Format(std::string& out, const Spec& spec) const { format_(out, spec, value_); }
  std::string_view TypeName() const { return typeName_(); }

 private:
  template <class T>
  static void thunk(std::string& out, const Spec& spec, const void* value) {
    FormatValue(out, spec, *static_cast<const T*>(value));
  }
  template <class T>
  static std::string_view nameThunk() {
    return format::TypeName<T>();
  }

  const void* value_;
  void (*format_)(std::string&, const Spec&, const void*);
  std::string_view (*typeName_)();
};

/// Formats `format` with `args`; never fails (mismatches print markers).
std::string Vsprintf(std::string_view format, std::span<const Arg> args);
/// Appends the formatted text to `out`.
void Vappendf(std::string& out, std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Vsprintf(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return Vsprintf(format, std::span<const Arg>(list, sizeof...(A)));
  }
}

/// The %v form of one value.
template <class T>
std::string ToString(const T& value) {
  std::string out;
  FormatValue(out, Spec{}, value);
  return out;
}

/// An error whose text is the formatted text.
template <class... A>
errors::Error Errorf(std::string_view format, const A&... args) {
  return errors::New(Sprintf(format, args...));
}

}  // namespace format
