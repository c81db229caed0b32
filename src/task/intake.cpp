#include "task/intake.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

// Every x86-64 processor has SSE2; with it the reader scans strings and white space 16 bytes at a
// time.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include "support/encoding/base64.h"
#include "support/json/reader.h"
#include "support/json/utf8.h"
#include "support/text/control.h"
#include "support/timeutil/time.h"

namespace task {
namespace {

// The reader's scan may look up to 15 bytes past the text's terminating NUL (aligned loads).
constexpr std::size_t kScanSpare = 15;

// Deeper documents are left to the full reader, which has the nesting limit and its error text;
// a task is two levels deep.
constexpr int kMaxFastDepth = 64;

// Which member a field takes, by the binder's rule: a member spelled exactly like the field wins
// (the last of several, as the document keeps the last of equal keys); without one, the member
// whose key is greatest in byte order among those equal but for letter case (the last of equal
// keys again). Members are offered in document order.
struct Pick {
  bool found = false;
  bool exact = false;
  std::string_view key;

  // True when a member with `k` takes the field over what was picked before.
  bool offer(std::string_view k, bool isExact) {
    if (!isExact && found && (exact || k < key)) return false;
    found = true;
    exact = isExact;
    key = k;
    return true;
  }
};

// A text field: the picked member's string (a view into the parsed buffer), or null.
struct TextField {
  Pick chosen;
  bool null = true;
  std::string_view value;
};

struct IntField {
  Pick chosen;
  std::int64_t value = 0;  // 0 for null
};

struct ScriptFields {
  TextField executor, body, outputFormatType, waitTime, executionContext;
  IntField executorVersion, expectedExecutionTimeSec, sendIdenticalCounter, suppressIdenticalCounter;
};

// A JSON integer as the binder takes it: no fraction or exponent, within int64; nothing for any
// other number (the fast reader then leaves the text to the full reader, which says why).
std::optional<std::int64_t> parseInt64(std::string_view token) {
  if (token.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  bool negative = !token.empty() && token.front() == '-';
  if (negative) token.remove_prefix(1);
  if (token.empty() || token.size() > 19) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : token) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits fit
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Whether the full reader takes a number it has no field for: it turns every number that is not
// a 64-bit integer into a double and refuses one that overflows (1e400, or an integer of some
// 310 digits and more).
bool numberTakenAnywhere(std::string_view token) {
  const bool integral = token.find_first_of(".eE") == std::string_view::npos;
  if (integral && token.size() <= 300) return true;
  const std::string copy(token);
  return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

// The raw bytes from 0x1a to 0x1f. The reader's 16-byte string scan takes those bytes as ordinary
// characters (its bound is 0x19), where JSON, and the full reader, refuse any raw control byte in
// a string. Outside strings they are errors anyway, so a text holding one anywhere is left to the
// full reader.
constexpr text::ControlBytes kMissedByTheScan = text::ControlBytes::Range(0x1a, 0x1f);

// The reader's events bound to the task record. Any event that the full reader might answer
// differently from a plain binding (a wrong type, an integer out of range, odd UTF-8...) stops
// the parse: the full reader then reads the document again and its answer stands.
class TaskHandler {
 public:
  using Ch = char;

  bool Null() {
    if (skipping()) return true;
    switch (target_) {
      case Target::ExecutionID:
      case Target::OriginID: {
        TextField& f = target_ == Target::ExecutionID ? executionID_ : originID_;
        if (f.chosen.offer(key_, exact_)) f.null = true;
        return true;
      }
      case Target::Script:
        if (scriptPick_.offer(key_, exact_)) scriptNull_ = true;
        return true;
      case Target::ScriptText: {
        TextField& f = *text_;
        if (f.chosen.offer(key_, exact_)) f.null = true;
        return true;
      }
      case Target::ScriptInt:
        if (int_->chosen.offer(key_, exact_)) int_->value = 0;
        return true;
      case Target::Skip:
        return depth_ > 0;
      case Target::Top:
        return false;
    }
    return false;
  }

  bool Bool(bool) { return skipping() || (target_ == Target::Skip && depth_ > 0); }
  // With numbers as text, the reader calls RawNumber only; these are never reached.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }

  bool RawNumber(const Ch* str, rapidjson::SizeType length, bool) {
    const std::string_view token(str, length);
    if (skipping() || (target_ == Target::Skip && depth_ > 0)) return numberTakenAnywhere(token);
    if (target_ != Target::ScriptInt) return false;
    const std::optional<std::int64_t> v = parseInt64(token);
    if (!v) return false;
    if (int_->chosen.offer(key_, exact_)) int_->value = *v;
    return true;
  }

  bool String(const Ch* str, rapidjson::SizeType length, bool) {
    const std::string_view value(str, length);
    if (!json::ValidUTF8(value)) return false;
    if (skipping()) return true;
    TextField* f = nullptr;
    switch (target_) {
      case Target::ExecutionID:
        f = &executionID_;
        break;
      case Target::OriginID:
        f = &originID_;
        break;
      case Target::ScriptText:
        f = text_;
        break;
      case Target::Skip:
        return depth_ > 0;
      default:
        return false;
    }
    if (f->chosen.offer(key_, exact_)) {
      f->null = false;
      f->value = value;
    }
    return true;
  }

  bool StartObject() {
    if (skipping() || (target_ == Target::Skip && depth_ > 0)) return startSkip();
    if (target_ == Target::Top) {
      depth_ = 1;
      target_ = Target::Skip;
      return true;
    }
    if (target_ != Target::Script || depth_ != 1) return false;
    current_ = ScriptFields{};
    scriptKey_ = key_;
    scriptExact_ = exact_;
    depth_ = 2;
    target_ = Target::Skip;
    return true;
  }

  bool Key(const Ch* str, rapidjson::SizeType length, bool) {
    const std::string_view key(str, length);
    if (!json::ValidUTF8(key)) return false;
    if (skipping()) return true;
    key_ = key;
    target_ = Target::Skip;
    if (depth_ == 1) {
      (void)(bindTop("executionID", Target::ExecutionID) || bindTop("originID", Target::OriginID) ||
             bindTop("script", Target::Script));
      return true;
    }
    ScriptFields& s = current_;
    (void)(bindText("executor", s.executor) || bindInt("executorVersion", s.executorVersion) ||
           bindInt("expectedExecutionTimeSec", s.expectedExecutionTimeSec) || bindText("body", s.body) ||
           bindText("outputFormatType", s.outputFormatType) ||
           bindInt("sendIdenticalCounter", s.sendIdenticalCounter) ||
           bindInt("suppressIdenticalCounter", s.suppressIdenticalCounter) || bindText("waitTime", s.waitTime) ||
           bindText("executionContext", s.executionContext));
    return true;
  }

  bool EndObject(rapidjson::SizeType) {
    if (skipping()) return endSkip();
    if (depth_ == 2) {
      if (scriptPick_.offer(scriptKey_, scriptExact_)) {
        scriptNull_ = false;
        script_ = current_;
      }
      depth_ = 1;
      target_ = Target::Skip;
      return true;
    }
    depth_ = 0;
    done_ = true;
    return true;
  }

  bool StartArray() {
    if (skipping() || (target_ == Target::Skip && depth_ > 0)) return startSkip();
    return false;
  }
  bool EndArray(rapidjson::SizeType) { return skipping() && endSkip(); }

  bool Done() const { return done_; }
  const TextField& ExecutionID() const { return executionID_; }
  const TextField& OriginID() const { return originID_; }
  /// The picked script object, or nullptr for none (missing or null).
  const ScriptFields* Script() const { return scriptNull_ ? nullptr : &script_; }

 private:
  enum class Target { Top, Skip, ExecutionID, OriginID, Script, ScriptText, ScriptInt };

  // Whether the member whose key just came is the field `name`; if so its value goes there.
  bool bindTop(std::string_view name, Target t) {
    if (!json::EqualFoldASCII(key_, name)) return false;
    target_ = t;
    exact_ = key_ == name;
    return true;
  }
  bool bindText(std::string_view name, TextField& f) {
    if (!bindTop(name, Target::ScriptText)) return false;
    text_ = &f;
    return true;
  }
  bool bindInt(std::string_view name, IntField& f) {
    if (!bindTop(name, Target::ScriptInt)) return false;
    int_ = &f;
    return true;
  }

  bool skipping() const { return skipDepth_ > 0; }
  bool startSkip() {
    if (depth_ + skipDepth_ >= kMaxFastDepth) return false;
    ++skipDepth_;
    return true;
  }
  bool endSkip() {
    --skipDepth_;
    return true;
  }

  int depth_ = 0;      // 0 before the document's object, 1 inside it, 2 inside a script object
  int skipDepth_ = 0;  // containers open inside a member that no field takes
  Target target_ = Target::Top;
  std::string_view key_;  // of the member whose value comes next
  bool exact_ = false;
  TextField* text_ = nullptr;
  IntField* int_ = nullptr;

  TextField executionID_, originID_;
  Pick scriptPick_;
  bool scriptNull_ = true;
  ScriptFields script_, current_;
  std::string_view scriptKey_;
  bool scriptExact_ = false;
  bool done_ = false;
};

}  // namespace

errors::Result<ScriptPluginInputMessage> FastDecodeInputMessage(std::string& text) {
  const auto notTaken = [] { return errors::New(std::string(kNotTaken)); };
  // The reader counts string lengths in 32 bits.
  if (text.size() >= std::numeric_limits<rapidjson::SizeType>::max()) return notTaken();
  if (text::HasControlByte<kMissedByTheScan>(text)) return notTaken();
  if (text.capacity() < text.size() + kScanSpare) text.reserve(text.size() + kScanSpare);

  // Member keys are matched as they come. Flag by flag: strings are unescaped where they stand,
  // nothing after the first value is looked at, and numbers come as their text, so that no
  // integer is rounded through a double before the range check.
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::InsituStringStream stream(text.data());
  rapidjson::Reader reader;
  TaskHandler handler;
  if (reader.Parse<kFlags>(stream, handler).IsError() || !handler.Done()) return notTaken();

  ScriptPluginInputMessage message;
  const auto assign = [](std::string& field, const TextField& f) {
    if (!f.null) field.assign(f.value);
  };
  assign(message.ExecutionID, handler.ExecutionID());
  assign(message.OriginID, handler.OriginID());
  std::string_view body;
  if (const ScriptFields* s = handler.Script()) {
    ScriptPluginScript& script = message.Script;
    assign(script.Executor, s->executor);
    assign(script.OutputFormatType, s->outputFormatType);
    assign(script.ExecutionContext, s->executionContext);
    script.ExecutorVersion = s->executorVersion.value;
    script.ExpectedExecutionTimeSec = s->expectedExecutionTimeSec.value;
    script.SendIdenticalCounter = s->sendIdenticalCounter.value;
    script.SuppressIdenticalCounter = s->suppressIdenticalCounter.value;
    if (!s->waitTime.null) {
      auto waitTime = timeutil::ParseRFC3339(s->waitTime.value);
      if (!waitTime) return notTaken();
      script.WaitTime = *waitTime;
    }
    if (!s->body.null) body = s->body.value;
  }

  // Everything else has been copied out: the body moves to the front of the buffer, which then
  // is the body. A buffer much larger than its body (a large member nobody reads) is not kept.
  if (!body.empty()) std::memmove(text.data(), body.data(), body.size());
  text.resize(body.size());
  if (text.capacity() > 2 * text.size() + 4096) text.shrink_to_fit();
  message.Script.Body = std::move(text);
  text.clear();
  return message;
}

errors::Result<ScriptPluginInputMessage> DecodeTaskInput(std::string_view base64Text) {
  std::string decoded;
  if (errors::Error err = encoding::Base64Decode(base64Text, decoded, kScanSpare)) {
    return errors::Error(std::make_shared<InputError>(InputError::Step::Base64, err, std::string()));
  }
  if (auto taken = FastDecodeInputMessage(decoded)) return taken;
  // The fast reader has spoiled the buffer; the full reader gets the original bytes again.
  (void)encoding::Base64Decode(base64Text, decoded);
  auto message = DecodeInputMessage(decoded);
  if (!message) {
    return errors::Error(std::make_shared<InputError>(InputError::Step::JSON, message.Err(), std::move(decoded)));
  }
  return message;
}

}  // namespace task
