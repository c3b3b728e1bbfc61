// Small text helpers that several parts of the tool need exactly alike: the
// UTF-8 rules of the event stream and of the catalog reader, JSON string
// literals, locale tag spelling, splitting and hexadecimal digits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace clipwright::base {

// The UTF-8 sequence that starts at `text[at]`: how many bytes it spans and
// whether they form a well-formed sequence (shortest form, no surrogates, at
// most U+10FFFF). A malformed sequence spans its longest prefix that could
// have begun a valid one (at least one byte), so that a caller replacing it
// by U+FFFD follows the "maximal subpart" rule.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};
Utf8Sequence scanUtf8(std::string_view text, std::size_t at);

bool isValidUtf8(std::string_view text);

// Appends `text` as a JSON string literal, quotes included: `"` and `\`
// escaped, control characters as \b \f \n \r \t or \u00XX, `/` as `\/` when
// asked, and every malformed UTF-8 sequence as U+FFFD.
enum class Slash { plain, escaped };
void appendJsonString(std::string& out, std::string_view text, Slash slash = Slash::plain);

// `identifier` with every `_` written as `-` ("en_US" -> "en-US").
std::string hyphenated(std::string_view identifier);

// The parts of `text` between `separator`s, empty ones included: "a::b" is
// {"a", "", "b"} and "" is {""}.
std::vector<std::string_view> split(std::string_view text, char separator);

// Two lowercase hexadecimal digits for each byte.
std::string hexDigits(const unsigned char* bytes, std::size_t count);

}  // namespace clipwright::base
