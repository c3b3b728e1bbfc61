/*
 * Turns JSON text into a tree of Values in one forward pass, by recursive descent. parse() starts
 * a Parser, whose value() picks the kind from the first byte and comes back to itself through
 * object() and array() for nested values. The reading methods share one cursor, pos_: each starts
 * on the first byte of its token and leaves the cursor just past it. The first error throws
 * ParseError with the line and column, so a caller never gets half a tree.
 */
#include "platform/linux/assets/json.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>

#include "platform/base/text.h"

namespace clipwright::linux_platform::json {

// Returns a pointer into members_, valid only while this Value lives unchanged. Values that are
// not objects have no members and give nullptr.
const Value* Value::find(std::string_view key) const {
  for (const auto& [name, value] : members_)
    if (name == key) return &value;
  return nullptr;
}

class Parser {
public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Text left over is an error at its first byte: "{} x" fails at column 4. Empty text fails in
  // value().
  Value document() {
    skipWhitespace();
    Value v = value(0);
    skipWhitespace();
    if (pos_ != text_.size()) fail("unexpected text after the end of the document");
    return v;
  }

private:
  // Deep enough for any catalog, shallow enough that a hostile file cannot
  // exhaust the stack.
  static constexpr int kMaxDepth = 64;

  // Reports the cursor's place, so callers leave pos_ on the offending byte before they call it.
  [[noreturn]] void fail(const std::string& cause) const { throw ParseError(here(), cause); }
  Position here() const { return Position{line_, pos_ - lineStart_ + 1}; }
  bool atEnd() const { return pos_ >= text_.size(); }
  // At the end the zero byte matches none of the characters callers look for, so they need no
  // bounds check of their own.
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

  // The only place that counts lines. That is enough because string() refuses a raw newline and no
  // other token can hold one.
  void skipWhitespace() {
    while (!atEnd()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++pos_;
        ++line_;
        lineStart_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  void expect(char c, const char* what) {
    if (peek() != c) fail(std::string("expected ") + what);
    ++pos_;
  }

  Value value(int depth) {
    // The outermost value has depth 0, so a value at depth 64 is still read and one at 65 is
    // refused.
    if (depth > kMaxDepth) fail("nesting too deep");
    Value v;
    // Taken before anything is read, so it is the value's first byte; callers have already skipped
    // the whitespace.
    v.position_ = here();
    if (atEnd()) fail("unexpected end of the document");
    const char c = peek();
    if (c == '{') {
      v.kind_ = Value::Kind::object;
      object(v, depth);
    } else if (c == '[') {
      v.kind_ = Value::Kind::array;
      array(v, depth);
    } else if (c == '"') {
      v.kind_ = Value::Kind::string;
      v.string_ = string();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v.kind_ = Value::Kind::number;
      number(v);
    } else if (literal("true")) {
      v.kind_ = Value::Kind::boolean;
      v.boolean_ = true;
    } else if (literal("false")) {
      v.kind_ = Value::Kind::boolean;
    } else if (literal("null")) {
      v.kind_ = Value::Kind::null;
    } else {
      fail("expected a value");
    }
    return v;
  }

  // Compares a prefix only: "truex" matches "true" here, and the caller then fails on the "x".
  // Near the end substr() gives a shorter piece, which does not match.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  void object(Value& v, int depth) {
    ++pos_;  // '{'
    skipWhitespace();
    if (peek() == '}') {
      ++pos_;
      return;
    }
    std::unordered_set<std::string> names;  // a linear search would make big objects quadratic
    for (;;) {
      skipWhitespace();
      if (peek() != '"') fail("expected a member name in double quotes");
      const Position keyAt = here();
      std::string key = string();
      if (!names.insert(key).second) throw ParseError(keyAt, "duplicate member \"" + key + "\"");
      skipWhitespace();
      expect(':', "':' after a member name");
      skipWhitespace();
      Value member = value(depth + 1);
      v.members_.emplace_back(std::move(key), std::move(member));
      skipWhitespace();
      if (peek() == ',') {
        ++pos_;
        // After a comma the loop insists on another name, which is how a trailing comma is
        // refused.
        continue;
      }
      expect('}', "',' or '}' in an object");
      return;
    }
  }

  void array(Value& v, int depth) {
    ++pos_;  // '['
    skipWhitespace();
    if (peek() == ']') {
      ++pos_;
      return;
    }
    for (;;) {
      skipWhitespace();
      v.array_.push_back(value(depth + 1));
      skipWhitespace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      expect(']', "',' or ']' in an array");
      return;
    }
  }

  // Walks the grammar by hand before converting, since strtod() alone would also take forms such
  // as "0x10" or "inf".
  void number(Value& v) {
    const std::size_t start = pos_;
    bool whole = true;
    if (peek() == '-') ++pos_;
    // A leading zero stands alone: in "01" the number ends after the 0, and the caller fails on
    // the 1.
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      fail("expected a digit");
    }
    if (peek() == '.') {
      whole = false;
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) fail("expected a digit after '.'");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      whole = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) fail("expected a digit in the exponent");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    // strtod() and strtoll() need a terminated string, which a view does not promise.
    const std::string digits(text_.substr(start, pos_ - start));
    v.number_ = std::strtod(digits.c_str(), nullptr);
    // Overflow such as 1e999 becomes infinite and is refused.
    if (!std::isfinite(v.number_)) fail("number out of range");
    if (whole) {
      // strtoll() sets errno only on failure, so an old value must be cleared first.
      // 9223372036854775808 is out of range: integer_ stays empty while number_ keeps the nearest
      // double.
      errno = 0;
      char* end = nullptr;
      const long long n = std::strtoll(digits.c_str(), &end, 10);
      if (errno == 0 && end && *end == '\0') v.integer_ = n;
    }
  }

  unsigned hex4() {
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = peek();
      unsigned digit;
      if (c >= '0' && c <= '9')
        digit = unsigned(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = unsigned(c - 'A' + 10);
      else
        fail("expected four hexadecimal digits after \\u");
      code = code * 16 + digit;
      ++pos_;
    }
    return code;
  }

  // Each continuation byte carries six bits, the lead byte the rest: 0xE9 becomes 0xC3 0xA9.
  // Surrogates must be dealt with before the call, as they are not checked here.
  static void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  // One UTF-8 sequence copied as is, after checking it is well formed
  // (shortest form, no surrogates, at most U+10FFFF, not cut off).
  void utf8Sequence(std::string& out) {
    const base::Utf8Sequence s = base::scanUtf8(text_, pos_);
    if (!s.valid) fail("invalid UTF-8");
    out.append(text_.substr(pos_, s.length));
    pos_ += s.length;
  }

  // Reads member names as well as string values, with the cursor on the opening quote, and returns
  // the decoded text.
  std::string string() {
    ++pos_;  // '"'
    std::string out;
    for (;;) {
      if (atEnd()) fail("unterminated string");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("control character in a string");
      if (c >= 0x80) {
        utf8Sequence(out);
        continue;
      }
      if (c != '\\') {
        out += char(c);
        ++pos_;
        continue;
      }
      ++pos_;
      const char e = peek();
      // May step one past the end when the backslash is the last byte; the default case then moves
      // back before failing.
      ++pos_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("unpaired surrogate in \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) fail("unpaired surrogate in \\u escape");
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("unpaired surrogate in \\u escape");
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          pos_ -= 2;  // at the backslash
          fail("invalid escape in a string");
      }
    }
  }

  // A view, not a copy: the text must outlive the parser. The Values own their strings and do not
  // depend on it.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  // Offset of the current line's first byte, from which here() counts columns.
  std::size_t lineStart_ = 0;
};

Value parse(std::string_view text) { return Parser(text).document(); }

std::string quote(std::string_view text) {
  std::string out;
  base::appendJsonString(out, text);
  return out;
}

}  // namespace clipwright::linux_platform::json
