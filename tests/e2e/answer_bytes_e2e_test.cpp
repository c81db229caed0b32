// The result answer on the wire, byte for byte: the raw responses of a table of tasks compared
// with recorded references (tests/e2e/answers). Small answers are kept whole; large ones as their
// length and MD5. The only part that changes from run to run, the value of "timestampUTC", is
// replaced by "<time>" before comparing, the interpreter's own version text in a version
// warning by "<version>", and the random part of a script folder's name by "<n>".
//
// Setting PLUGIN_RECORD_ANSWERS=1 writes the references from the binary under test instead of
// comparing (for a deliberate change of the answer).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/support.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kWholeUpTo = 64 * 1024;

std::string answersDir() { return std::string(PLUGIN_SOURCE_DIR) + "/tests/e2e/answers"; }

bool recording() {
  const char* v = std::getenv("PLUGIN_RECORD_ANSWERS");
  return v != nullptr && std::string(v) == "1";
}

// Replaces the text after the first `marker` (after every one with `every`) up to the first of
// `stops` by `with`.
void replaceAfter(std::string& raw, const std::string& marker, const char* stops, const std::string& with,
                  bool every = false) {
  std::size_t at = raw.find(marker);
  while (at != std::string::npos) {
    const std::size_t from = at + marker.size();
    const std::size_t to = raw.find_first_of(stops, from);
    if (to == std::string::npos) return;
    raw.replace(from, to - from, with);
    if (!every) return;
    at = raw.find(marker, from + with.size());
  }
}

std::string normalised(std::string raw) {
  replaceAfter(raw, R"("timestampUTC":")", "\"", "<time>");
  replaceAfter(raw, "The installed version is ", "\\\"", "<version>");
  // Bash names the script in each of its messages.
  replaceAfter(raw, "/tmp/scripting/scripts", "/", "<n>", true);
  return raw;
}

// What the reference file holds for an answer: the answer itself, or its length and digest.
std::string reference(const std::string& answer) {
  if (answer.size() <= kWholeUpTo) return answer;
  return "length " + std::to_string(answer.size()) + " md5 " + MD5Hex(answer) + "\n";
}

struct AnswerCase {
  std::string name;
  std::string body;
  std::string format = "";
  std::vector<std::string> headers = {};
  int runs = 1;  // identical runs of the same task; each answer is compared
  std::int64_t send = 0;
  std::int64_t suppress = 0;
  std::int64_t executorVersion = 0;
  bool validate = false;
};

const std::string kBigXML =
    "echo '<?xml version=\"1.0\"?>'; echo '<Objects>'; "
    "yes '<Object><Property Name=\"B\">b &amp; <![CDATA[<c>]]> \"v\"</Property><Property Name=\"A\">a</Property>"
    "<Property Name=\"B\">last</Property><Other>x</Other></Object>' | head -n 60000; ";

// One line of about a megabyte that bash's syntax check refuses at its start and then echoes
// whole on standard error: a large standard error behind the check's error text. The running
// numbers make any reordering or loss visible.
std::string longRefusedLine() {
  std::string line = "( ) ";
  for (int i = 0; line.size() < 1000000; ++i) line += std::to_string(i) + "\xc3\xa9<&\t\"q\" ";
  return line;
}

const std::vector<AnswerCase>& cases() {
  static const std::vector<AnswerCase> list = {
      {"small_text", "echo hello", ""},
      {"empty_output", "true", ""},
      {"escapes",
       "printf '\"q\" \\\\ <t> &amp; \\t \\001\\037\\177 \\303\\251 \\342\\202\\254 \\360\\237\\230\\200 "
       "\\342\\200\\250 \\342\\200\\251 \\377\\376 \\303 \\355\\240\\200 \\300\\257 end\\r\\n\\b\\f'; "
       "printf 'err <x> \\377\\n' >&2; exit 3",
       ""},
      {"nul_small", "printf 'a\\0b\\0\\0c'", ""},
      {"nul_large", "head -c 3000000 /dev/zero", ""},
      {"text_large", "yes 'line with <markup> & \"quotes\" and \\ and tab\there' | head -c 20000000", ""},
      // Multi-byte characters everywhere, cut in the middle of one at the end.
      {"utf8_large", "yes 'ééé€😀x' | head -c 5000001", ""},
      {"stderr_large", "echo out; head -c 2000000 /dev/zero >&2; yes 'é<' | head -c 1000001 >&2", ""},
      {"xml_small",
       "echo '<?xml version=\"1.0\"?><Objects><Object><Property Name=\"B\">x &lt;y&gt; \"z\"</Property>"
       "<Property Name=\"A\">1</Property><Property>noname</Property><Property Name=\"A\">2<b>skip</b>"
       "<![CDATA[<&>]]></Property></Object><Junk><Object/></Junk><Object/><Object><Property Name=\"é\">"
       "\\t&#0010;</Property></Object></Objects>'",
       "json"},
      {"xml_empty_root", "echo '<Objects/>'", "json"},
      {"xml_after_root_ignored", "echo '<Objects><Object/></Objects><<<not xml'", "json"},
      {"xml_large", kBigXML + "echo '</Objects>'", "json"},
      {"xml_fails_late", kBigXML + "echo '<Object><Property Name=\"A\">x</Objects>'", "json"},
      {"xml_without_json", "echo '<Objects><Object/></Objects>'", ""},
      {"text_with_json", "echo plain text", "json"},
      {"suppressed", "echo same output", "", {}, 3, 1, 1},
      {"xml_suppressed", "echo '<Objects><Object><Property Name=\"A\">1</Property></Object></Objects>'", "json", {}, 3,
       1, 1},
      {"timeout", "echo before; sleep 5", "", {"Plugin-Execution-Timeout: 1"}},
      {"version_warning", "echo after the warning", "", {}, 1, 0, 0, 1},
      {"xml_with_version_warning", "echo '<Objects><Object><Property Name=\"A\">1</Property></Object></Objects>'",
       "json", {}, 1, 0, 0, 1},
      {"text_with_json_and_version_warning", "echo not xml", "json", {}, 1, 0, 0, 1},
      {"syntax_check_fails", "echo \"unterminated", "", {}, 1, 0, 0, 0, true},
      {"syntax_check_fails_large", longRefusedLine(), "", {}, 1, 0, 0, 0, true},
      {"stderr_suppressed", "echo same; echo 'same <err>' >&2", "", {}, 3, 1, 1},
  };
  return list;
}

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class AnswerBytes : public testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerBytes, SameAsReference) {
  const AnswerCase& c = GetParam();
  Sandbox box;
  Config cfg;
  cfg.validateScriptBody = c.validate;
  Task t;
  t.body = c.body;
  t.outputFormatType = c.format;
  t.send = c.send;
  t.suppress = c.suppress;
  t.executorVersion = c.executorVersion;
  for (int run = 1; run <= c.runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const Outcome o = RunPlugin(box, cfg, Stdin::Data, TaskRequest(t, "req-7", c.headers), 60s);
    ASSERT_EQ(o.exitStatus, 0);
    ASSERT_EQ(o.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << o.out.substr(0, 300);
    const std::string got = reference(normalised(o.out));
    const std::string path = answersDir() + "/" + c.name + (c.runs > 1 ? "." + std::to_string(run) : "") + ".http";
    if (recording()) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << got;
      continue;
    }
    ASSERT_TRUE(Exists(path)) << path;
    const std::string want = ReadFile(path);
    EXPECT_EQ(got.size(), want.size());
    // The first difference, with some context, rather than megabytes of text.
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    EXPECT_EQ(got, want) << "first difference at byte " << at << ": got \""
                         << got.substr(at > 40 ? at - 40 : 0, 120) << "\"";
  }
  EXPECT_TRUE(box.leftoverScriptFolders().empty());
}

INSTANTIATE_TEST_SUITE_P(E2eAnswers, AnswerBytes, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
