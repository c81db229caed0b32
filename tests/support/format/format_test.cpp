/*
 * Compares the output of format::Sprintf with expected text for scalars, mismatched arguments,
 * errors, absent values, records, containers and times. Each test fills a table of Case rows,
 * where the formatting runs as the table is built, and checkAll then compares the rows under their
 * labels. Records take part through a visitFields template that passes field names and values to a
 * visitor, while a type with String() prints what that returns. A verb that does not fit its
 * argument leaves a %! marker in the text.
 */
#include "support/format/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/errors/error.h"
#include "support/timeutil/duration.h"
#include "support/timeutil/time.h"

namespace {

// The order of the calls in visitFields is the order of printing, and the names passed there, not
// the member names, appear under %+v: {X:1 Y:a}.
struct Inner {
  int x = 0;
  std::string y;
  template <class V>
  void visitFields(V&& v) const {
    v("X", x);
    v("Y", y);
  }
};

// Combines the kinds of field that nest or may be absent: a record, a list, a pointer and an
// optional.
struct Outer {
  std::string name;
  Inner inner;
  std::vector<int> list;
  std::shared_ptr<Inner> ptr;
  std::optional<int> maybe;
  bool flag = false;
  template <class V>
  void visitFields(V&& v) const {
    v("Name", name);
    v("Inner", inner);
    v("List", list);
    v("Ptr", ptr);
    v("Maybe", maybe);
    v("Flag", flag);
  }
};

struct Named {
  std::string String() const { return "named-value"; }
};

// The gap between the values shows that an enum prints its number, not its position: Blue gives 2,
// although it is the second of two.
enum class Color { Red = 0, Blue = 2 };

struct Case {
  const char* what;
  std::string got;
  std::string want;
};

// The C library's rendering of one floating number, to compare long precisions against.
std::string cFormat(const char* format, double value) {
  // Leaves room for the 600 significant digits requested below plus sign, point and exponent.
  // snprintf returns the length without the terminator, and the resize trims the buffer to that.
  std::string out(1024, '\0');
  const int n = std::snprintf(out.data(), out.size(), format, value);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports all wrong rows, each with its
// label.
void checkAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace

TEST(FormatSprintf, ScalarsUnderEachVerb) {
  // Five characters but six bytes in UTF-8, so it tells the two ways of counting apart: width 6
  // adds one space, and precision 2 keeps "hé", which is three bytes.
  const std::string text = "héllo";
  const char* nullText = nullptr;
  // Some rows fix less obvious choices. Zero padding counts the sign, so -42 in width 5 is -0042.
  // Hex of a negative number is a sign and magnitude, -ff for -255. Under %v, 100000 stays plain
  // while 1e6 takes an exponent. A precision of 0 still keeps one significant digit, and the tie
  // at 2.5 goes to the even 2.
  checkAll({
      {"text v", format::Sprintf("%v", text), "héllo"},
      {"text s", format::Sprintf("[%s]", std::string_view("a b")), "[a b]"},
      {"C string", format::Sprintf("%s", "lit"), "lit"},
      {"null C string", format::Sprintf("%s", nullText), "<nil>"},
      {"text x", format::Sprintf("%x", std::string("\x01\xff")), "01ff"},
      {"text q", format::Sprintf("%q", std::string("a\"b\n\x01")), "\"a\\\"b\\n\\x01\""},
      {"text width", format::Sprintf("|%6s|%-6s|", "ab", "ab"), "|    ab|ab    |"},
      {"width counts characters", format::Sprintf("|%6s|", text), "| héllo|"},
      {"precision cuts characters", format::Sprintf("%.2s", text), "hé"},
      {"int", format::Sprintf("%d %v", 42, -7), "42 -7"},
      {"int plus", format::Sprintf("%+d %+v", 5, 5), "+5 5"},
      {"int space", format::Sprintf("% d", 5), " 5"},
      {"int width", format::Sprintf("|%5d|%-5d|%05d|", 42, 42, -42), "|   42|42   |-0042|"},
      {"int precision", format::Sprintf("%.3d", 7), "007"},
      {"int hex", format::Sprintf("%x %x %#x", 255, -255, 255), "ff -ff 0xff"},
      {"int64 limits", format::Sprintf("%d %d", std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::uint64_t>::max()),
       "-9223372036854775808 18446744073709551615"},
      {"char is a number", format::Sprintf("%d", static_cast<unsigned char>(65)), "65"},
      {"enum", format::Sprintf("%v", Color::Blue), "2"},
      {"bool", format::Sprintf("%v %t", true, false), "true false"},
      {"float", format::Sprintf("%v %v %v", 2.5, 100000.0, 1e6), "2.5 100000 1e+06"},
      {"float small", format::Sprintf("%v %v", 0.0001, 0.00001), "0.0001 1e-05"},
      {"float fixed", format::Sprintf("%.2f %f", 3.14159, 1.5), "3.14 1.500000"},
      {"float precision", format::Sprintf("%.3v|%.0v", 2.0 / 3, 2.5), "0.667|2"},
      {"float long precision", format::Sprintf("%.600v", 1.234e-300), cFormat("%.600g", 1.234e-300)},
      {"float special", format::Sprintf("%v %v", std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN()),
       "+Inf NaN"},
      {"percent", format::Sprintf("100%% of %d", 3), "100% of 3"},
      {"no values", format::Sprintf("plain"), "plain"},
      {"Stringer", format::Sprintf("%v|%s", Named{}, Named{}), "named-value|named-value"},
  });
}

TEST(FormatSprintf, MismatchesPrintMarkers) {
  // Three bytes in UTF-8. A verb read as one byte would split it and leave broken text in the
  // marker.
  const std::string arrow = "→";
  // A marker gives the verb, the argument's type and its value, as in %!d(string=abc). Arguments
  // left over are gathered in one EXTRA note at the end. In "x%-5" the text ends before a verb, so
  // the 1 is not consumed and is reported as extra too.
  checkAll({
      {"d on text", format::Sprintf("%d", "abc"), "%!d(string=abc)"},
      {"s on int", format::Sprintf("%s", 12), "%!s(int=12)"},
      {"d on bool", format::Sprintf("%d", true), "%!d(bool=true)"},
      {"s on uint", format::Sprintf("%s", 12u), "%!s(uint=12)"},
      {"x on float", format::Sprintf("%x", 1.5), "%!x(float64=1.5)"},
      {"unknown verb", format::Sprintf("%z", 1), "%!z(int=1)"},
      {"d on absent", format::Sprintf("%d", std::optional<int>{}), "%!d(<nil>)"},
      {"d on Stringer", format::Sprintf("%d", Named{}), "%!d(value=named-value)"},
      {"missing", format::Sprintf("%s and %d", "a"), "a and %!d(MISSING)"},
      {"extra", format::Sprintf("%d", 1, "two", 3), "1%!(EXTRA string=two, int=3)"},
      {"no verb", format::Sprintf("50%"), "50%!(NOVERB)"},
      {"no verb after flags", format::Sprintf("x%-5", 1), "x%!(NOVERB)%!(EXTRA int=1)"},
      {"multibyte verb kept whole", format::Sprintf("%" + arrow + "!", 1), "%!" + arrow + "(int=1)!"},
      {"multibyte verb missing", format::Sprintf("%" + arrow), "%!" + arrow + "(MISSING)"},
  });
}

TEST(FormatSprintf, ErrorsAndAbsentValues) {
  const errors::Error none;
  const errors::Error err = errors::New("disk full");
  const std::shared_ptr<Inner> nullPtr;
  const int* nullRaw = nullptr;
  // An empty error, an absent optional and null pointers all print as <nil>, while a present
  // optional prints just its content. Errorf gives an error whose text is the formatted string.
  checkAll({
      {"error", format::Sprintf("err=%v / %s / %+v", err, err, err), "err=disk full / disk full / disk full"},
      {"no error", format::Sprintf("%v", none), "<nil>"},
      {"error d", format::Sprintf("%d", err), "%!d(error=disk full)"},
      {"Errorf", format::Errorf("open %s: %v", "/x", err).Text(), "open /x: disk full"},
      {"absent optional", format::Sprintf("%v", std::optional<std::string>{}), "<nil>"},
      {"present optional", format::Sprintf("%v", std::optional<std::string>("x")), "x"},
      {"null shared_ptr", format::Sprintf("%v %+v", nullPtr, nullPtr), "<nil> <nil>"},
      {"null raw pointer", format::Sprintf("%v", nullRaw), "<nil>"},
      {"nullptr", format::Sprintf("%v", nullptr), "<nil>"},
  });
}

TEST(FormatSprintf, RecordsListsAndMaps) {
  Outer o;
  o.name = "job";
  o.inner = {1, "a b"};
  o.list = {3, 4};
  o.ptr = std::make_shared<Inner>(Inner{2, "z"});
  o.flag = true;
  const auto ptr = std::make_shared<const Outer>(o);
  // Borrowed from o.ptr, so it is valid only while something still owns that Inner; o does until
  // the test ends.
  const Inner* raw = o.ptr.get();
  const std::vector<Inner> records = {{1, "p"}, {2, "q"}};
  // Keys are ordered as numbers: 9 comes before 10, although as text "10" would sort first.
  const std::map<int, std::string> ordered = {{10, "ten"}, {9, "nine"}};
  // Iteration order is unspecified for this container, so a stable output requires the formatter
  // to sort the keys.
  const std::unordered_map<std::string, int> unordered = {{"b", 2}, {"a", 1}, {"c", 3}};
  // vector<bool> hands out proxy objects rather than bool references, so it needs a row apart from
  // the other lists.
  const std::vector<bool> bits = {true, false};
  // The verb is applied to each field on its own: %s on Inner{1, "a"} marks only the int, giving
  // {%!s(int=1) a}. A non-null pointer to a record prints as & and the record, both at the top and
  // as a field.
  checkAll({
      {"record v", format::Sprintf("%v", Inner{1, "a"}), "{1 a}"},
      {"record +v", format::Sprintf("%+v", Inner{1, "a"}), "{X:1 Y:a}"},
      {"empty fields", format::Sprintf("%v|%+v", Inner{}, Inner{}), "{0 }|{X:0 Y:}"},
      {"nested v", format::Sprintf("%v", o), "{job {1 a b} [3 4] &{2 z} <nil> true}"},
      {"nested +v", format::Sprintf("%+v", o),
       "{Name:job Inner:{X:1 Y:a b} List:[3 4] Ptr:&{X:2 Y:z} Maybe:<nil> Flag:true}"},
      {"pointer to record", format::Sprintf("%v", ptr), "&{job {1 a b} [3 4] &{2 z} <nil> true}"},
      {"raw pointer to record +v", format::Sprintf("%+v", raw), "&{X:2 Y:z}"},
      {"verb reaches fields", format::Sprintf("%s", Inner{1, "a"}), "{%!s(int=1) a}"},
      {"list", format::Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {"empty list", format::Sprintf("%v", std::vector<int>{}), "[]"},
      {"list of records", format::Sprintf("%+v", records), "[{X:1 Y:p} {X:2 Y:q}]"},
      {"list of bools", format::Sprintf("%v", bits), "[true false]"},
      {"map in key order", format::Sprintf("%v", ordered), "map[9:nine 10:ten]"},
      {"unordered map sorted", format::Sprintf("%v", unordered), "map[a:1 b:2 c:3]"},
      {"empty map", format::Sprintf("%v", std::map<std::string, int>{}), "map[]"},
  });
}

TEST(FormatSprintf, DurationsAndTimes) {
  using namespace std::chrono_literals;
  // The last argument is in nanoseconds: 250000000 is a quarter second, printed as .25 with
  // trailing zeros dropped.
  const timeutil::Time t = timeutil::Time::FromCivil(2025, 3, 9, 7, 56, 55, 250000000);
  // Durations of other units are brought to nanoseconds first. hours::max() does not fit there and
  // stops at the 64-bit limit of 9223372036854775807 ns, which prints as 2562047h47m16.854775807s.
  // %d gives the bare nanosecond count, 2000000000 for 2s.
  checkAll({
      {"duration v", format::Sprintf("%v", std::chrono::nanoseconds(90s)), "1m30s"},
      {"duration s", format::Sprintf("%s", std::chrono::nanoseconds(1500us)), "1.5ms"},
      {"duration d", format::Sprintf("%d", std::chrono::nanoseconds(2s)), "2000000000"},
      {"duration of another unit", format::Sprintf("%v", std::chrono::seconds(600)), "10m0s"},
      {"huge duration saturates", format::Sprintf("%v", std::chrono::hours::max()), "2562047h47m16.854775807s"},
      {"duration bad verb", format::Sprintf("%t", std::chrono::nanoseconds(1)), "%!t(duration=1ns)"},
      {"time v", format::Sprintf("%v", t), "2025-03-09 07:56:55.25 +0000 UTC"},
      {"time in record", format::Sprintf("%v", std::vector<timeutil::Time>{timeutil::Time{}}),
       "[0001-01-01 00:00:00 +0000 UTC]"},
      {"time bad verb", format::Sprintf("%d", timeutil::Time{}), "%!d(time=0001-01-01 00:00:00 +0000 UTC)"},
  });
}
