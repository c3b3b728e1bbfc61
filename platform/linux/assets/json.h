// A small strict JSON reader for the model catalog and the manifests of
// installed models. Strict means RFC 8259 and nothing more: no comments, no
// trailing commas, no duplicate keys, UTF-8 only. Every value remembers where
// it starts so that a catalog that parses but says something wrong can still
// be reported with a line and column.
//
// Why not jsoncpp: its strict mode (1.9.5) still accepts comments, leading
// zeros, a bare "-" or "1.", control characters, invalid UTF-8 and lone low
// surrogates in strings, reports an unterminated string or a bad escape at
// the enclosing object, and throws its nesting limit without a position.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace clipwright::linux_platform::json {

struct Position {
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, in bytes
};

// Thrown by parse(): `what()` is the cause alone ("expected ':'"), the
// position is separate so the caller can name the file.
class ParseError : public std::runtime_error {
public:
  ParseError(Position at, const std::string& cause) : std::runtime_error(cause), at_(at) {}
  Position position() const { return at_; }

private:
  Position at_;
};

class Value {
public:
  enum class Kind { null, boolean, number, string, array, object };

  Kind kind() const { return kind_; }
  Position position() const { return position_; }
  bool isNull() const { return kind_ == Kind::null; }
  bool isBool() const { return kind_ == Kind::boolean; }
  bool isNumber() const { return kind_ == Kind::number; }
  bool isString() const { return kind_ == Kind::string; }
  bool isArray() const { return kind_ == Kind::array; }
  bool isObject() const { return kind_ == Kind::object; }

  bool boolean() const { return boolean_; }
  double number() const { return number_; }
  // The number as written, when it is a whole number without fraction or
  // exponent that fits in 64 bits.
  std::optional<long long> integer() const { return integer_; }
  const std::string& string() const { return string_; }
  const std::vector<Value>& array() const { return array_; }
  // Members in the order written.
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }
  // The member named `key`, or nullptr.
  const Value* find(std::string_view key) const;

private:
  friend class Parser;
  Kind kind_ = Kind::null;
  Position position_;
  bool boolean_ = false;
  double number_ = 0;
  std::optional<long long> integer_;
  std::string string_;
  std::vector<Value> array_;
  std::vector<std::pair<std::string, Value>> members_;
};

// Parses one JSON text; anything but whitespace after it is an error.
Value parse(std::string_view text);

// `text` as a JSON string literal, quotes included.
std::string quote(std::string_view text);

}  // namespace clipwright::linux_platform::json
