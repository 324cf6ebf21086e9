// Decoding a received message into a frame. Longer than most files here:
// the JSON reader and the frame's fields share their error texts and their
// one pass over the message, which is what keeps a large body from being
// copied; split, each half would make no sense alone.
#include <cctype>
#include <charconv>

#include "agent/tunnel/frame.h"
#include "common/base64.h"

namespace orvane::tunnel {

// Decoding: a strict JSON reader (RFC 8259) over the message in place. It
// copies only the values the frame keeps, decodes a request body straight
// from the message, and bounds nesting so that no message can exhaust the
// stack.

namespace {

// A cursor over the message text, which must outlive the reader because only pointers to it are
// kept. Methods take their token at p_ and move past it. The ones that parse return false after
// recording a cause in `err_`, and their callers then stop at once; eat() and null() return false
// without an error, since they only tell that the token is not there.
class Reader {
 public:
  Reader(std::string_view text, std::string* err) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), err_(err) {}

  // Only the first failure is kept, so a caller giving up later cannot replace the precise cause.
  // It returns false so that a check can end in `return fail(...)`. The byte offset counts from 0
  // and is wherever p_ stands at that moment.
  bool fail(std::string_view what) {
    if (err_->empty()) {
      *err_ = "json: parse error at byte " + std::to_string(p_ - begin_) + ": ";
      err_->append(what);
    }
    return false;
  }

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool atEnd() const { return p_ == end_; }
  // The end of input reads as '\0', which starts no JSON token, so the digit loops in number()
  // stop there without a bounds check of their own. atEnd() tells the end apart from a real zero
  // byte.
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  // Whitespace is skipped even when `c` does not follow, so a failed expect() reports the
  // offending character and not the blanks before it.
  bool eat(char c) {
    space();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool expect(char c, const char* what) { return eat(c) || fail(what); }
  const char* pos() const { return p_; }

  // The kind of the value that starts here, for type errors.
  const char* kind() {
    space();
    // Judged by the first character alone, without moving past it. Whatever matches no case, even
    // the end of input, counts as "number", which leaves it to number() to report the stray
    // character.
    switch (peek()) {
      case '{': return "object";
      case '[': return "array";
      case '"': return "string";
      case 't': case 'f': return "bool";
      case 'n': return "null";
      default: return "number";
    }
  }

  bool null() {
    space();
    // Only the four letters are compared: for "nullx" this succeeds, and the left-over x then
    // fails the caller's check for a comma or closing bracket.
    if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
      p_ += 4;
      return true;
    }
    return false;
  }

  // A string's text between its quotes, as written; `plain` when it holds no
  // escape (the text is then the value itself).
  bool rawString(std::string_view& raw, bool& plain) {
    space();
    if (peek() != '"') return fail("expected a string");
    const char* start = ++p_;
    plain = true;
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20) return fail("control character in a string");
      if (c == '\\') {
        plain = false;
        ++p_;
        if (p_ == end_) break;
        if (*p_ == 'u') {
          // Five is the 'u' at p_ plus its four digits. The length test must come first, as the
          // loop below reads p_[1] to p_[4].
          if (end_ - p_ < 5) break;
          for (int i = 1; i <= 4; ++i)
            if (!std::isxdigit(static_cast<unsigned char>(p_[i]))) return fail("bad \\u escape");
          p_ += 5;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(*p_) == std::string_view::npos) return fail("bad escape");
        ++p_;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      // Only bytes from 0x80 up get here. Moving by the whole sequence means its continuation
      // bytes are not examined again as if they were starts.
      std::size_t n = utf8Length(p_);
      if (n == 0) return fail("invalid UTF-8 in a string");
      p_ += n;
    }
    return fail("unterminated string");
  }

  bool string(std::string& out) {
    std::string_view raw;
    bool plain;
    if (!rawString(raw, plain)) return false;
    if (plain) {
      out.assign(raw);
      return true;
    }
    return unescape(raw, out);
  }

  // Skips one value of any kind, checking it.
  bool skip(int depth) {
    // Tested before any recursion, for scalars too. The message object is level 1 and its values
    // level 2, so 511 arrays nested in a field reach level 512 and pass when the innermost is
    // empty; a number inside that one would be level 513 and is refused.
    if (depth > kMaxDepth) return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    space();
    switch (peek()) {
      case '{': {
        ++p_;
        // The empty object needs its own exit, because the loop demands a member. That also
        // refuses a trailing comma: after `{"a":1,` the next rawString() finds '}' where a string
        // must start.
        if (eat('}')) return true;
        do {
          std::string_view raw;
          bool plain;
          if (!rawString(raw, plain) || !expect(':', "expected ':'") || !skip(depth + 1)) return false;
        } while (eat(','));
        return expect('}', "expected ',' or '}'");
      }
      case '[': {
        ++p_;
        if (eat(']')) return true;
        do {
          if (!skip(depth + 1)) return false;
        } while (eat(','));
        return expect(']', "expected ',' or ']'");
      }
      case '"': {
        std::string_view raw;
        bool plain;
        return rawString(raw, plain);
      }
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: {
        bool integer;
        return number(integer);
      }
    }
  }

  // A number as JSON writes it; `integer` when it has no fraction or exponent.
  bool number(bool& integer) {
    space();
    integer = true;
    const char* start = p_;
    if (peek() == '-') ++p_;
    // A leading zero stands alone: of "01" only the 0 is taken, and the caller then fails on the
    // 1.
    if (peek() == '0') {
      ++p_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++p_;
    } else {
      // Back to the start, so that a lone "-" is reported at the sign.
      p_ = start;
      return fail(atEnd() ? "unexpected end of input" : "unexpected character");
    }
    if (peek() == '.') {
      integer = false;
      ++p_;
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return fail("bad number");
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++p_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integer = false;
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return fail("bad number");
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++p_;
    }
    return true;
  }

 private:
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) >= w.size() && std::string_view(p_, w.size()) == w) {
      p_ += w.size();
      return true;
    }
    return fail("invalid literal");
  }

  // Length of the valid UTF-8 sequence at `s`, or 0.
  std::size_t utf8Length(const char* s) const {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    std::size_t n = static_cast<std::size_t>(end_ - s);
    // Checks the bound before it reads, so a sequence cut off by the end of the message yields 0.
    // The b(1) tests below rely on cont(1) having passed.
    auto cont = [&](std::size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and 0x80 to 0xBF are continuation
    // bytes; neither may start a sequence.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      // After 0xE0 a second byte below 0xA0 is an overlong form; after 0xED one from 0xA0 up would
      // encode a surrogate, U+D800 to U+DFFF.
      if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0)) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      // The same for four bytes: 0xF0 with less than 0x90 is overlong, and 0xF4 with 0x90 or more
      // lies beyond U+10FFFF.
      if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90)) return 0;
      return 4;
    }
    return 0;
  }

  // Expects four hex digits, already checked by rawString(). `| 0x20` folds upper case to lower,
  // so "00E9" gives 14 * 16 + 9 = 233.
  static unsigned hex4(const char* s) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s[i];
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }

  // Six payload bits go into each continuation byte, the rest into the first. U+00E9 becomes 0xC0
  // | 3 and 0x80 | 0x29, that is C3 A9. Callers pass no surrogates.
  static void putUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // `raw` was checked by rawString: escapes are complete.
  bool unescape(std::string_view raw, std::string& out) {
    out.clear();
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      char e = raw[++i];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = hex4(raw.data() + i + 1);
          // Now `i` is on the last hex digit, and the loop's own ++i moves on to the next
          // character.
          i += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate in a string");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A second escape would fill raw[i + 1] to raw[i + 6], so i + 6 must still be inside.
            // Its digits need no check, as rawString() has seen them.
            if (i + 6 >= raw.size() + 0 || raw[i + 1] != '\\' || raw[i + 2] != 'u')
              return fail("lone high surrogate in a string");
            unsigned lo = hex4(raw.data() + i + 3);
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone high surrogate in a string");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
          putUtf8(out, cp);
          break;
        }
        default: out.push_back(e); break;  // " \ /
      }
    }
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string* err_;
};

std::string typeError(std::string_view key, const char* want, const char* got) {
  std::string e = "json: cannot decode ";
  e += got;
  e += " into frame field \"";
  e.append(key);
  e += "\" of type ";
  e += want;
  return e;
}

// A JSON null leaves a field empty, as an absent key does.
bool takeString(Reader& r, std::string_view key, std::string& out, std::string* err) {
  // Must come before the kind test, which would refuse "null" as a wrong type.
  if (r.null()) {
    out.clear();
    return true;
  }
  const char* kind = r.kind();
  if (kind != std::string_view("string")) {
    *err = typeError(key, "string", kind);
    return false;
  }
  return r.string(out);
}

bool takeBody(Reader& r, Body& body, std::string* err) {
  // Resets what an earlier "body_b64" in the same message left, so the last one counts, even when
  // it is null.
  body = Body{};
  if (r.null()) return true;
  const char* kind = r.kind();
  if (kind != std::string_view("string")) {
    *err = typeError("body_b64", "string", kind);
    return false;
  }
  std::string_view raw;
  bool plain;
  if (!r.rawString(raw, plain)) return false;
  std::string unescaped;
  if (!plain) {
    // Only escapes such as "\/" get here; base64 itself needs none.
    Reader again(std::string_view(raw.data() - 1, raw.size() + 2), err);
    // The second reader's view is widened by one byte on each side to take in the quotes around
    // `raw`, which string() expects.
    if (!again.string(unescaped)) return false;
    raw = unescaped;
  }
  // Broken base64 does not fail the message: the decoder's error is kept in `body.bytes`, and the
  // rest of the frame is still delivered.
  body = Body::of(raw);
  return true;
}

bool takeHeartbeat(Reader& r, std::int64_t& out, std::string* err) {
  if (r.null()) {
    out = 0;
    return true;
  }
  const char* kind = r.kind();
  // kind() has already skipped the whitespace, so this is the number's first character, as
  // from_chars needs.
  const char* start = r.pos();
  bool integer = false;
  if (kind != std::string_view("number") || !r.number(integer) || !integer) {
    // A stray character has already left a parse error here, which is kept. For 1.5 number()
    // succeeds with `integer` false, and the type error is written.
    if (err->empty()) *err = typeError("heartbeat_ms", "integer", kind);
    return false;
  }
  std::string_view digits(start, static_cast<std::size_t>(r.pos() - start));
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (res.ec != std::errc()) {
    *err = "json: number out of range for frame field \"heartbeat_ms\"";
    return false;
  }
  return true;
}

bool takeHeaders(Reader& r, Frame& f, std::string* err) {
  f.Headers.clear();
  if (r.null()) return true;
  const char* kind = r.kind();
  if (kind != std::string_view("object")) {
    *err = typeError("headers", "object", kind);
    return false;
  }
  r.eat('{');
  if (r.eat('}')) return true;
  do {
    std::string name, value;
    // Names may repeat: each pair is appended in message order. A null value becomes an empty
    // string.
    if (!r.string(name) || !r.expect(':', "expected ':'") || !takeString(r, "headers", value, err)) return false;
    f.Headers.emplace_back(std::move(name), std::move(value));
  } while (r.eat(','));
  return r.expect('}', "expected ',' or '}'");
}

bool takeModels(Reader& r, Frame& f, std::string* err) {
  f.Models.clear();
  if (r.null()) return true;
  const char* kind = r.kind();
  if (kind != std::string_view("array")) {
    *err = typeError("models", "array", kind);
    return false;
  }
  r.eat('[');
  if (r.eat(']')) return true;
  do {
    std::string s;
    if (!takeString(r, "models", s, err)) return false;
    f.Models.push_back(std::move(s));
  } while (r.eat(','));
  return r.expect(']', "expected ',' or ']'");
}

// Keeps the value's JSON text as written, inner spacing included, once skip() has checked it. A
// null is stored as empty text, as if the key were absent.
bool takeRaw(Reader& r, std::string& out) {
  if (r.null()) {
    out.clear();
    return true;
  }
  r.space();
  const char* start = r.pos();
  if (!r.skip(2)) return false;
  out.assign(start, static_cast<std::size_t>(r.pos() - start));
  return true;
}

}  // namespace

namespace {

// Fills `f` (and `body`, when given) from `message`; on failure `err` says why.
bool decodeInto(std::string_view message, Frame& f, Body* body, std::string* err) {
  Reader r(message, err);
  r.space();
  if (r.atEnd()) {
    r.fail("unexpected end of input");
    return false;
  }
  if (r.peek() != '{') {
    const char* kind = r.kind();
    // The value is checked to its end first, so "[1,2" is reported as a parse error and only a
    // well-formed "[1,2]" as an array in place of an object.
    if (!r.skip(1)) return false;
    r.space();
    if (!r.atEnd()) {
      r.fail("unexpected content after the value");
      return false;
    }
    *err = std::string("json: cannot decode ") + kind + " into a frame object";
    return false;
  }
  r.eat('{');
  if (!r.eat('}')) {
    // Keys may come in any order and may repeat. A later value replaces the earlier one, so
    // `{"id":"a","id":"b"}` leaves ID as "b".
    do {
      std::string key;
      if (!r.string(key) || !r.expect(':', "expected ':'")) return false;
      bool ok;
      if (key == "t") ok = takeString(r, key, f.T, err);
      else if (key == "id") ok = takeString(r, key, f.ID, err);
      else if (key == "method") ok = takeString(r, key, f.Method, err);
      else if (key == "path") ok = takeString(r, key, f.Path, err);
      else if (key == "query") ok = takeString(r, key, f.Query, err);
      else if (key == "body_b64") ok = body ? takeBody(r, *body, err) : takeString(r, key, f.BodyB64, err);
      else if (key == "data_b64") ok = takeString(r, key, f.DataB64, err);
      else if (key == "code") ok = takeString(r, key, f.Code, err);
      else if (key == "message") ok = takeString(r, key, f.Message, err);
      else if (key == "agent_version") ok = takeString(r, key, f.Version, err);
      else if (key == "hostname") ok = takeString(r, key, f.Hostname, err);
      else if (key == "headers") ok = takeHeaders(r, f, err);
      else if (key == "models") ok = takeModels(r, f, err);
      else if (key == "heartbeat_ms") ok = takeHeartbeat(r, f.Heartbeat, err);
      else if (key == "usage_hint") ok = takeRaw(r, f.UsageHint);
      else ok = r.skip(2);
      if (!ok) return false;
    } while (r.eat(','));
    if (!r.expect('}', "expected ',' or '}'")) return false;
  }
  // Blanks such as the line feed that ends an encoded frame are allowed after the object; a second
  // value is not.
  r.space();
  if (!r.atEnd()) {
    r.fail("unexpected content after the value");
    return false;
  }
  return true;
}

}  // namespace

Body Body::of(std::string_view b64) {
  Body body;
  // Empty text leaves `present` false and `bytes` an empty string, the same as no body at all.
  if (b64.empty()) return body;
  body.present = true;
  body.bytes = base64::decode(b64);
  return body;
}

Result<Frame> decode(std::string_view message) {
  Frame f;
  // Must start empty, since Reader::fail() writes only into an empty text. A frame filled halfway
  // is dropped on failure.
  std::string err;
  if (!decodeInto(message, f, nullptr, &err)) return fail(std::move(err));
  return f;
}

// Passing the body is what sends "body_b64" to takeBody() rather than into the frame.
Result<Received> decodeReceived(std::string_view message) {
  Received got;
  std::string err;
  if (!decodeInto(message, got.frame, &got.body, &err)) return fail(std::move(err));
  return got;
}

}  // namespace orvane::tunnel
