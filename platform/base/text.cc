/*
 * Byte-level text helpers. JSON output and UTF-8 validation both rest on scanUtf8, which judges
 * one sequence at a time and reports a length of at least 1, so their loops always move on. Hex
 * output, for whole buffers and for control characters in JSON, shares one lower-case digit
 * writer.
 */
#include "platform/base/text.h"

namespace clipwright::base {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char byte) {
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}
}  // namespace

// The position must lie inside the text. Only the second byte has a range that depends on the lead
// byte; later ones are 80 to BF. For E0 9F BF the lower bound is A0, so 9F stops the loop at k = 1
// and the result is length 1, invalid.
Utf8Sequence scanUtf8(std::string_view text, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return {1, true};
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  for (; k < n && at + k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[at + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
  }
  // k counts the bytes that fit; the sequence is whole only if it reached n, which a text ending
  // early also prevents.
  return {k, k == n};
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence s = scanUtf8(text, i);
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

void appendJsonString(std::string& out, std::string_view text, Slash slash) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A malformed sequence is replaced as a unit by one U+FFFD, so the output is valid UTF-8
      // whatever came in.
      const Utf8Sequence s = scanUtf8(text, i);
      if (s.valid)
        out.append(text.substr(i, s.length));
      else
        out += "\xEF\xBF\xBD";
      i += s.length;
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
        out += slash == Slash::escaped ? "\\/" : "/";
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
          appendHexByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string hyphenated(std::string_view identifier) {
  std::string tag(identifier);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

// The parts point into the caller's text, which must outlive them. A separator at the very end
// leaves start equal to the size, where substr still gives an empty last part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string hexDigits(const unsigned char* bytes, std::size_t count) {
  std::string out;
  out.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) appendHexByte(out, bytes[i]);
  return out;
}

}  // namespace clipwright::base
