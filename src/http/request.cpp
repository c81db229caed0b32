#include "http/request.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/route.h"
#include "support/io/buffer.h"
#include "support/text/control.h"

namespace http {

namespace beasthttp = boost::beast::http;

namespace {

errors::Error unexpectedEOF() { return errors::New("unexpected EOF"); }

// A contiguous read buffer. The head parser needs the whole unconsumed head in one piece, so the
// buffer grows with the head. It starts as 64 KiB from the heap, which nearly every request fits
// and whose memory the rest of the task reuses once it is freed. A larger head moves, once, into
// an io::Buffer: a mapping that grows by remapping its pages, so a head of many megabytes is never
// copied again to grow, its pages are touched once, and a large one gets huge pages.
class readBuffer {
 public:
  static constexpr std::size_t kInitial = 64 * 1024;
  static constexpr std::size_t kMinRead = 4096;

  const char* data() const { return base() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) dropFront();
  }

  // One read into the free space; 0 with no error is the end of the stream.
  std::size_t fill(io::Reader& from, errors::Error& err) {
    // Bytes consumed at the front are dropped before the buffer grows, once they are at least as
    // many as those kept, so that every byte is moved about once.
    if (room() < kMinRead && begin_ > 0 && begin_ >= size()) dropFront();
    char* tail = this->tail(kMinRead);
    if (tail == nullptr) {
      err = errors::New("out of memory reading the request");
      return 0;
    }
    std::size_t n = from.Read(tail, room(), err);
    commit(n);
    return n;
  }

  // Hands the memory over to an owner of its own (values of the head point into it); the bytes not
  // consumed yet, the start of the body, are copied into `rest`.
  std::shared_ptr<const void> handOver(readBuffer& rest) {
    if (size() > 0 && !rest.append(data(), size())) return nullptr;
    std::shared_ptr<const void> held;
    if (heap_) {
      held = std::shared_ptr<const char[]>(heap_.release());
    } else {
      held = std::make_shared<io::Buffer>(std::move(mapped_));
      mapped_ = io::Buffer();
    }
    begin_ = end_ = 0;
    return held;
  }

  bool append(const char* bytes, std::size_t n) {
    char* tail = this->tail(n);
    if (tail == nullptr) return false;
    std::memcpy(tail, bytes, n);
    commit(n);
    return true;
  }

  // Gives back the memory of a large head once it has been parsed; keeps what follows it.
  void shrink() {
    dropFront();
    if (heap_ || size() > kInitial) return;
    std::unique_ptr<char[]> small(new (std::nothrow) char[kInitial]);
    if (!small) return;  // the mapping stays: nothing is lost
    std::memcpy(small.get(), data(), size());
    mapped_ = io::Buffer();
    heap_ = std::move(small);
  }

 private:
  const char* base() const { return heap_ ? heap_.get() : mapped_.data(); }
  std::size_t room() const { return heap_ ? kInitial - end_ : mapped_.Room(); }
  void commit(std::size_t n) {
    end_ += n;
    if (!heap_) mapped_.Commit(n);
  }

  void dropFront() {
    if (heap_) {
      std::memmove(heap_.get(), heap_.get() + begin_, size());
    } else {
      mapped_.DropFront(begin_);
    }
    end_ -= begin_;
    begin_ = 0;
  }

  // Room for at least `least` more bytes, made when there is not as much: gives where they go,
  // nullptr when memory ran out.
  char* tail(std::size_t least) {
    if (heap_ && kInitial - end_ >= least) return heap_.get() + end_;
    if (!heap_ && mapped_.Room() == 0 && end_ == 0 && least <= kInitial) {
      heap_.reset(new (std::nothrow) char[kInitial]);
      return heap_.get();
    }
    if (heap_) {
      // The move into a mapping: the bytes kept go along, at its front.
      dropFront();
      std::size_t space = 0;
      char* to = mapped_.Tail(end_ + least, space);
      if (to == nullptr) return nullptr;
      std::memcpy(to, heap_.get(), end_);
      mapped_.Commit(end_);
      heap_.reset();
    }
    std::size_t space = 0;
    return mapped_.Tail(least, space);
  }

  std::unique_ptr<char[]> heap_;  // the first 64 KiB; null once the bytes are in `mapped_`
  io::Buffer mapped_;             // then a mapping, whose size is always end_
  std::size_t begin_ = 0;         // bytes at the front already consumed
  std::size_t end_ = 0;           // bytes held, from the front
};

// Reads one Transfer-Encoding value as a list of transfer codings: elements apart by commas (empty
// ones allowed), each a coding's name with optional parameters (";" name "=" token or quoted
// string). False for a value that is not such a list. `last` becomes the name of the last coding
// and stays as it was when the list has none.
bool lastCoding(std::string_view v, std::string_view& last) {
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  auto token = [&] {
    const std::size_t from = i;
    while (i < v.size() && IsTokenChar(v[i])) ++i;
    return v.substr(from, i - from);
  };
  auto quoted = [&] {
    for (++i; i < v.size() && v[i] != '"'; ++i) {
      if (v[i] == '\\') ++i;
    }
    if (i >= v.size()) return false;
    ++i;
    return true;
  };
  for (;;) {
    blanks();
    if (i == v.size()) return true;
    if (v[i] == ',') {
      ++i;
      continue;
    }
    const std::string_view name = token();
    if (name.empty()) return false;
    last = name;
    for (blanks(); i < v.size() && v[i] == ';'; blanks()) {
      ++i;
      blanks();
      if (token().empty()) continue;  // "gzip;" has an empty parameter
      if (i == v.size() || v[i] != '=') return false;
      ++i;
      if (i < v.size() && v[i] == '"' ? !quoted() : token().empty()) return false;
    }
    if (i == v.size()) return true;
    if (v[i] != ',') return false;
    ++i;
  }
}

class shownHead;

// One field of the head as the parser gave it. A value of kLargeHeaderValue bytes or more is a
// view into the read buffer, which holds the whole head while it is parsed; a smaller one is
// copied at once, since the parser hands folded values out of a buffer of its own that the next
// field reuses (folded values cannot grow that large: the parser refuses them past 4 KiB).
struct headField {
  std::string name;  // canonical
  std::string value;
  std::string_view large;
  bool isLarge = false;
};

// Our own handler of the parser's events. The stock request parser keeps fields in a table of
// its own that cannot hold a value over 64 KiB; here the fields are noted (see headField) and
// sorted into the request's tables once the head is done, and body bytes go straight into the
// caller's buffer of the current read.
//
// Beyond the parser's own checks, the head's framing must be one the body can be read by without
// doubt: a Transfer-Encoding names chunked as its last coding, and never stands beside a
// Content-Length. Any other coding leaves the body's end unknown, and a Content-Length beside it
// is a second, conflicting answer to where the body ends; the parser refuses some of these
// (Content-Length before any Transfer-Encoding, or after a chunked one) and takes the rest.
class requestParser final : public beasthttp::basic_parser<true> {
 public:
  ParsedRequest* head = nullptr;  // null once the head is done: trailer fields are dropped
  std::vector<headField> fields;
  const char* fault = nullptr;  // why we stopped the parser, when we did (its own text otherwise)
  const shownHead* shown = nullptr;  // what the parser is shown instead of the head, if anything
  char* out = nullptr;
  std::size_t outCap = 0;
  std::size_t outLen = 0;
  bool sawDataChunk = false;  // a chunk with data has begun (its data must end with CRLF)

  // The read's failure for an error the parser gave.
  errors::Error failure(const boost::beast::error_code& ec) const {
    return errors::New(fault != nullptr ? fault : ec.message());
  }

 private:
  void on_request_impl(beasthttp::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::beast::error_code&) override {
    head->method.assign(method.data(), method.size());
    head->target.assign(target.data(), target.size());
    head->version = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(beasthttp::field field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override {
    if (head == nullptr) return;
    if (fields.size() == kMaxHeadFields) {
      fault = "too many header fields";
      ec = beasthttp::error::header_limit;
      return;
    }
    if (field == beasthttp::field::transfer_encoding) {
      sawTransferEncoding_ = true;
      std::string_view last = lastCoding_;
      if (!lastCoding(std::string_view(value.data(), value.size()), last)) {
        ec = beasthttp::error::bad_transfer_encoding;
        return;
      }
      lastCoding_.assign(last);
    } else if (field == beasthttp::field::content_length && sawTransferEncoding_) {
      fault = "Content-Length with Transfer-Encoding";
      ec = beasthttp::error::bad_content_length;
      return;
    }
    headField& f = fields.emplace_back();
    f.name = CanonicalHeaderKey(std::string_view(name.data(), name.size()));
    f.isLarge = value.size() >= kLargeHeaderValue || isCut(std::string_view(value.data(), value.size()));
    if (f.isLarge) f.large = std::string_view(value.data(), value.size());
    else f.value.assign(value.data(), value.size());
  }
  void on_header_impl(boost::beast::error_code& ec) override {
    // The codings of all Transfer-Encoding fields make one list, whose last must be chunked. The
    // parser frames the body as chunked only when it found chunked last in the field that has it
    // (it refuses any Transfer-Encoding after that field); where a coding's parameters keep it
    // from seeing chunked, the body would go unframed, so that head is refused too.
    if (!sawTransferEncoding_) return;
    if (!boost::beast::iequals(lastCoding_, "chunked")) {
      fault = "Transfer-Encoding without chunked as its last coding";
      ec = beasthttp::error::bad_transfer_encoding;
    } else if (!chunked()) {
      ec = beasthttp::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return take(body);
  }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, boost::beast::error_code&) override {
    if (size > 0) sawDataChunk = true;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    return take(body);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  bool isCut(std::string_view value) const;

  bool sawTransferEncoding_ = false;
  std::string lastCoding_;  // the last coding of the Transfer-Encoding fields so far

  std::size_t take(boost::beast::string_view body) {
    std::size_t n = std::min(body.size(), outCap - outLen);
    std::memcpy(out + outLen, body.data(), n);
    outLen += n;
    return n;
  }
};

// The request body: the bytes the head read left in the buffer, then the stream, framed by the
// parser (Content-Length or chunked). A failure sticks: later reads give it again.
class bodyReader final : public io::Reader {
 public:
  bodyReader(std::unique_ptr<requestParser> parser, readBuffer buffer, std::shared_ptr<io::Reader> stream)
      : parser_(std::move(parser)), buffer_(std::move(buffer)), stream_(std::move(stream)) {}

  std::size_t Read(char* buf, std::size_t n, errors::Error& err) override {
    if (failed_) {
      err = failed_;
      return 0;
    }
    if (n == 0 || parser_->is_done()) return 0;
    parser_->out = buf;
    parser_->outCap = n;
    parser_->outLen = 0;
    for (;;) {
      if (buffer_.size() > 0 && !(waitForFive_ && buffer_.size() < 5)) {
        boost::beast::error_code ec;
        std::size_t used = parser_->put(boost::asio::const_buffer(buffer_.data(), buffer_.size()), ec);
        buffer_.consume(used);
        // Given a body that starts with the last chunk, "0\r\n", and nothing more yet, the parser
        // asks for more and then takes for granted that its next call brings at least five bytes
        // (it asserts so where assertions are on: one more byte alone would abort the process).
        // A fourth byte can only start the trailer, so waiting for a fifth changes no verdict; a
        // stream that ends first leaves the trailer unfinished either way.
        waitForFive_ = ec == beasthttp::error::need_more && !parser_->sawDataChunk && buffer_.size() == 3 &&
                       std::memcmp(buffer_.data(), "0\r\n", 3) == 0;
        if (ec && ec != beasthttp::error::need_more) {
          failed_ = parser_->failure(ec);
          if (parser_->outLen > 0) return parser_->outLen;
          err = failed_;
          return 0;
        }
        if (parser_->outLen > 0) return parser_->outLen;
        if (parser_->is_done()) return 0;
        if (!ec && used > 0) continue;  // a chunk header or the like: go on with the same bytes
      }
      std::size_t got = buffer_.fill(*stream_, err);
      if (err) {
        failed_ = err;
        return 0;
      }
      if (got == 0) {
        failed_ = unexpectedEOF();
        err = failed_;
        return 0;
      }
    }
  }

 private:
  std::unique_ptr<requestParser> parser_;
  readBuffer buffer_;
  std::shared_ptr<io::Reader> stream_;
  errors::Error failed_;
  bool waitForFive_ = false;  // the parser is next called only with five bytes or more
};

void configure(requestParser& parser) {
  parser.header_limit(kMaxHeadBytes);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(false);  // stop at the end of the head: the body belongs to the handler
}

// Where the head ends: the offset just past the first blank line, "\r\n\r\n", in data[0, size),
// or 0 when there is none yet. `searched` is how far earlier calls have looked, so that every
// byte is looked at about once.
std::size_t headEnd(const char* data, std::size_t size, std::size_t& searched) {
  const char* p = data + (searched >= 3 ? searched - 3 : 0);
  const char* end = data + size;
  searched = size;
  while (end - p >= 4) {
    const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p - 3)));
    if (cr == nullptr) return 0;
    if (cr[1] == '\n' && cr[2] == '\r' && cr[3] == '\n') return static_cast<std::size_t>(cr + 4 - data);
    p = cr + 1;
  }
  return 0;
}

// The bytes that may not stand in a field value as the parser reads one: the control bytes
// (below 0x20, horizontal tab aside, and 0x7f).
constexpr text::ControlBytes kNotInValue = text::ControlBytes::Range(0x00, 0x1f).Except('\t').AndDel();

// Whether every byte may stand in a field value.
bool valueBytes(const char* p, const char* end) {
  return !text::HasControlByte<kNotInValue>(std::string_view(p, static_cast<std::size_t>(end - p)));
}

// A complete head as the parser is shown it: large field values (the Base64 task) cut down to one
// byte. The parser checks a value byte by byte, which for a value of tens of megabytes costs more
// than everything else the intake does; here such a value is checked for the same bytes a word at
// a time, and the parser sees "x" in its place and reports a view of it, which restore maps back
// to the real value (every other view to its place in the real head). A value is cut only when
// the parser's verdict cannot depend on it: a field the parser does not interpret (not
// Content-Length, Transfer-Encoding, Connection, Proxy-Connection, Upgrade), a name that is a
// plain token, bytes that are all allowed in a value, and no folded line after it. Anything else
// stays for the parser to judge.
class shownHead {
 public:
  // False when nothing was cut: the head then goes to the parser as it is.
  bool cutLargeValues(const char* head, std::size_t size) {
    head_ = head;
    const char* end = head + size;
    const char* line = static_cast<const char*>(std::memchr(head, '\r', size));
    if (line == nullptr || line + 1 >= end || line[1] != '\n') return false;
    line += 2;  // past the request line
    std::size_t copied = 0;
    while (end - line > 2) {
      const char* cr = static_cast<const char*>(std::memchr(line, '\r', static_cast<std::size_t>(end - line)));
      if (cr == nullptr || cr + 2 >= end || cr[1] != '\n') break;
      const char* first = nullptr;
      const char* last = nullptr;
      if (static_cast<std::size_t>(cr - line) >= kLargeHeaderValue && cutValue(line, cr, first, last)) {
        text_.append(head + copied, static_cast<std::size_t>(first - head) - copied);
        cuts_.push_back({text_.size(), static_cast<std::size_t>(first - head), static_cast<std::size_t>(last - first)});
        text_ += 'x';
        copied = static_cast<std::size_t>(last - head);
      }
      line = cr + 2;
    }
    if (cuts_.empty()) return false;
    text_.append(head + copied, size - copied);
    return true;
  }

  const std::string& text() const { return text_; }

  // Whether `shown`, a view the parser gave, is the stand-in for a value that was cut.
  bool isStandIn(std::string_view shown) const {
    if (shown.size() != 1 || shown.data() < text_.data() || shown.data() >= text_.data() + text_.size()) return false;
    const std::size_t at = static_cast<std::size_t>(shown.data() - text_.data());
    for (const cut& c : cuts_) {
      if (c.shownAt == at) return true;
    }
    return false;
  }

  // The view of the real head that `shown`, a view of text(), stands for.
  std::string_view restore(std::string_view shown) const {
    const std::size_t at = static_cast<std::size_t>(shown.data() - text_.data());
    std::size_t removed = 0;
    for (const cut& c : cuts_) {
      if (at == c.shownAt && shown.size() == 1) return std::string_view(head_ + c.realAt, c.realSize);
      if (at > c.shownAt) removed += c.realSize - 1;
    }
    return std::string_view(head_ + at + removed, shown.size());
  }

 private:
  struct cut {
    std::size_t shownAt, realAt, realSize;
  };

  // The value of the field line [line, cr) without its surrounding blanks, when it may be cut.
  static bool cutValue(const char* line, const char* cr, const char*& first, const char*& last) {
    if (cr[2] == ' ' || cr[2] == '\t') return false;  // a folded line follows
    const char* colon = static_cast<const char*>(std::memchr(line, ':', static_cast<std::size_t>(cr - line)));
    if (colon == nullptr || colon == line) return false;
    std::string name;
    for (const char* p = line; p < colon; ++p) {
      if (!IsTokenChar(*p)) return false;
      name += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p + ('a' - 'A') : *p);
    }
    for (std::string_view interpreted :
         {"content-length", "transfer-encoding", "connection", "proxy-connection", "upgrade"}) {
      if (name == interpreted) return false;
    }
    if (!valueBytes(colon + 1, cr)) return false;
    first = colon + 1;
    last = cr;
    while (first < last && (*first == ' ' || *first == '\t')) ++first;
    while (last > first && (last[-1] == ' ' || last[-1] == '\t')) --last;
    return static_cast<std::size_t>(last - first) >= kLargeHeaderValue;
  }

  const char* head_ = nullptr;
  std::string text_;
  std::vector<cut> cuts_;
};

bool requestParser::isCut(std::string_view value) const { return shown != nullptr && shown->isStandIn(value); }

// How much of an unfinished head is checked early for a bad request line or field.
constexpr std::size_t kProbeBytes = 64 * 1024;

// How much of an unfinished head the parser must see to give its verdict on all of it. The head
// usually ends in the start of a long field value (the Base64 task), which the parser would check
// byte by byte only to find that the line goes on. When everything after the colon of the last,
// unfinished line is bytes a value may hold (no line break among them), the parser cannot find
// fault with them and can only ask for more; they are checked here a word at a time, and the
// parser is shown the head up to a little past that colon. The margin covers the parser's look
// ahead from earlier positions (the 8 bytes of a version, the 2 of a line end), so that all it
// decides before the cut it decides on the same bytes.
std::size_t probeLength(const char* data, std::size_t size) {
  constexpr std::size_t kMargin = 16;
  const auto* lf = static_cast<const char*>(::memrchr(data, '\n', size));
  if (lf == nullptr || lf == data || lf[-1] != '\r') return size;
  const char* end = data + size;
  const char* line = lf + 1;
  const auto* colon = static_cast<const char*>(std::memchr(line, ':', static_cast<std::size_t>(end - line)));
  if (colon == nullptr || static_cast<std::size_t>(end - colon) <= 1 + kMargin || !valueBytes(colon + 1, end))
    return size;
  return static_cast<std::size_t>(colon - data) + 1 + kMargin;
}

// Runs a throw-away parser over the start of an unfinished head; gives its error, if any.
errors::Error probe(const char* data, std::size_t size) {
  size = probeLength(data, size);
  requestParser scratch;
  ParsedRequest ignored;
  configure(scratch);
  scratch.head = &ignored;
  boost::beast::error_code ec;
  scratch.put(boost::asio::const_buffer(data, size), ec);
  if (ec && ec != beasthttp::error::need_more) return scratch.failure(ec);
  return {};
}

// Sorts the head's fields into the request's tables: a header with a value of kLargeHeaderValue
// bytes or more stays in the read buffer as views, all its values in order (its small values are
// kept beside the views); any other is moved into the table. Gives whether any stayed.
bool sortFields(std::vector<headField>& fields, ParsedRequest& req) {
  std::set<std::string_view> large;
  for (const headField& f : fields) {
    if (f.isLarge) large.insert(f.name);
  }
  for (headField& f : fields) {
    if (large.count(f.name) == 0) {
      req.headers[std::move(f.name)].push_back(std::move(f.value));
      continue;
    }
    std::vector<std::string_view>& values = req.largeHeaders.values[f.name];
    if (f.isLarge) {
      values.push_back(f.large);
    } else {
      values.push_back(req.largeHeaders.small.emplace_back(std::move(f.value)));
    }
  }
  fields.clear();
  return !large.empty();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

errors::Error splitTarget(ParsedRequest& req) {
  std::string_view target = req.target;
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  req.hasQuery = q != std::string_view::npos;
  req.rawQuery = req.hasQuery ? std::string(target.substr(q + 1)) : std::string();
  if (!path.starts_with('/')) {
    // Absolute form ("http://host/p"): the path is what follows the authority.
    std::size_t scheme = path.find("://");
    if (scheme != std::string_view::npos) {
      std::size_t slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
  }
  req.rawPath = std::string(path);
  auto decoded = DecodePath(path);
  if (!decoded) return decoded.Err();
  req.path = std::move(*decoded);
  return {};
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

errors::Result<std::string> DecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c != '%') {
      out += c;
      continue;
    }
    int hi = i + 1 < path.size() ? hexValue(path[i + 1]) : -1;
    int lo = i + 2 < path.size() ? hexValue(path[i + 2]) : -1;
    if (hi < 0 || lo < 0) return errors::New("invalid URL escape \"" + std::string(path.substr(i, 3)) + "\"");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

errors::Result<ParsedRequest> ReadRequest(std::shared_ptr<io::Reader> stream) {
  ParsedRequest req;
  auto parser = std::make_unique<requestParser>();
  configure(*parser);
  parser->head = &req;

  // The parser is given the head only once it is all in the buffer (or the stream has ended, or
  // the head is over the limit). Fed piece by piece, it would scan a many-megabyte field once for
  // the end of the head and once more for the field itself; a memchr-driven search for the blank
  // line costs far less. An early look at the first bytes keeps garbage from waiting for an end
  // of head that never comes.
  readBuffer buffer;
  std::size_t searched = 0, probedAt = 0;
  for (;;) {
    errors::Error err;
    std::size_t got = buffer.fill(*stream, err);
    if (err) return err;
    const bool ended = got == 0;
    if (ended && buffer.size() == 0) return errors::New(std::string(io::kEOF));
    std::size_t end = 0;
    if (!ended && buffer.size() < kMaxHeadBytes && (end = headEnd(buffer.data(), buffer.size(), searched)) == 0) {
      if (buffer.size() <= kProbeBytes && buffer.size() >= 2 * probedAt) {
        if (errors::Error bad = probe(buffer.data(), buffer.size())) return bad;
        probedAt = buffer.size();
      }
      continue;
    }
    // A complete head goes to the parser alone. On some malformed heads (a version shorter than
    // "HTTP/1.1") the parser asks for bytes beyond the blank line; given body bytes, its verdict
    // would hang on how much of the body arrived with the head, and without them it would wait
    // for input that cannot mend the head, remembering the blank line as already searched.
    boost::beast::error_code ec;
    const std::size_t feed = end > 0 ? end : buffer.size();
    shownHead shown;
    std::size_t used = 0;
    if (end > 0 && shown.cutLargeValues(buffer.data(), end)) {
      parser->shown = &shown;
      used = parser->put(boost::asio::const_buffer(shown.text().data(), shown.text().size()), ec);
      parser->shown = nullptr;
      if (parser->is_header_done()) {
        for (headField& f : parser->fields) {
          if (f.isLarge) f.large = shown.restore(f.large);
        }
        used = end;
      }
    } else {
      used = parser->put(boost::asio::const_buffer(buffer.data(), feed), ec);
    }
    buffer.consume(used);
    if (ec && ec != beasthttp::error::need_more) return parser->failure(ec);
    // The fields noted so far point into the buffer, which must not move before they are sorted.
    // It does not: a head completes in the one call that is given all of it (a head that did not
    // fit the buffer is over the limit and fails).
    if (parser->is_header_done()) break;
    if (end > 0) return errors::New("malformed request head");
    if (ended) {
      return unexpectedEOF();
    }
    // Only a head over the limit gets here; the parser reports that once it has seen enough.
    searched = searched > used ? searched - used : 0;
  }
  parser->head = nullptr;

  if (errors::Error err = splitTarget(req)) return err;
  // A large value (the Base64 task) is read where it arrived: the read buffer becomes the
  // storage of those values and the body goes on from a fresh buffer with the bytes that followed
  // the head. Copying the value out instead would hold it twice at the peak.
  if (sortFields(parser->fields, req)) {
    readBuffer rest;
    req.largeHeaders.storage = buffer.handOver(rest);
    if (!req.largeHeaders.storage) return errors::New("out of memory reading the request");
    buffer = std::move(rest);
  }
  if (parser->is_done()) {
    req.body = std::make_shared<io::StringReader>(std::string());
  } else {
    buffer.shrink();
    req.body = std::make_shared<bodyReader>(std::move(parser), std::move(buffer), std::move(stream));
  }
  return req;
}

errors::Result<Request> ReceiveRequest(std::shared_ptr<io::Reader> stream, std::string_view routeTemplate) {
  auto parsed = ReadRequest(std::move(stream));
  if (!parsed) return parsed.Err();
  Request request;
  request.Routed = MatchesRoute(routeTemplate, parsed->path);
  request.Path = std::move(parsed->rawPath);
  if (parsed->hasQuery) {
    request.Path += '?';
    request.Path += parsed->rawQuery;
  }
  request.Headers = std::move(parsed->headers);
  request.LargeHeaders = std::move(parsed->largeHeaders);
  request.Body = std::move(parsed->body);
  return request;
}

}  // namespace http
