#include <charconv>
#include <cmath>
#include <utility>

#include "output/event.h"
#include "platform/platform.h"

namespace clipwright {

namespace {

// Scans the UTF-8 sequence that starts at `s[i]` (a byte >= 0x80). Returns
// how many bytes it spans and whether they form a well-formed sequence
// (overlong forms, surrogates and values above U+10FFFF are not). A
// malformed sequence spans its longest prefix that could have begun a valid
// one, and that prefix becomes one U+FFFD.
std::pair<size_t, bool> scanUtf8(const std::string& s, size_t i) {
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
  }
  return {k, k == n};
}

void appendString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto [length, valid] = scanUtf8(s, i);
      if (valid)
        out.append(s, i, length);
      else
        out += "\xEF\xBF\xBD";
      i += length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

bool appendObject(std::string& out, const JsonObject& object);

bool appendValue(std::string& out, const JsonValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value.value)) {
    out += std::to_string(*i);
  } else if (const auto* d = std::get_if<double>(&value.value)) {
    if (!std::isfinite(*d)) return false;
    char buf[32];
    // Shortest text that reads back as the same double.
    const auto result = std::to_chars(buf, buf + sizeof buf, *d);
    out.append(buf, result.ptr);
  } else if (const auto* s = std::get_if<std::string>(&value.value)) {
    appendString(out, *s);
  } else {
    out += '[';
    bool first = true;
    for (const JsonObject& element : std::get<std::vector<JsonObject>>(value.value)) {
      if (!first) out += ',';
      first = false;
      if (!appendObject(out, element)) return false;
    }
    out += ']';
  }
  return true;
}

bool appendObject(std::string& out, const JsonObject& object) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first) out += ',';
    first = false;
    appendString(out, key);
    out += ':';
    if (!appendValue(out, value)) return false;
  }
  out += '}';
  return true;
}

}  // namespace

std::optional<std::string> encodeEvent(const Event& event) {
  std::string out;
  if (!appendObject(out, event)) return std::nullopt;
  return out;
}

void say(Platform& platform, const Event& event) {
  std::optional<std::string> line = encodeEvent(event);
  if (!line) return;
  *line += '\n';
  platform.writeStandardOutput(*line);
}

}  // namespace clipwright
