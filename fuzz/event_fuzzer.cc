// The event encoder over arbitrary events: strings of any bytes, doubles of
// any bit pattern, nested word lists, lists of strings. An event that
// encodes must come out as one line of well-formed JSON whose numbers read
// back exactly and whose strings read back as the input with malformed
// UTF-8 replaced; an event holding a number that is not finite must not
// encode at all.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "output/event.h"
#include "platform/linux/assets/json.h"

namespace json = clipwright::linux_platform::json;
using clipwright::JsonObject;
using clipwright::JsonValue;

namespace {

// The abort is what makes libFuzzer report the input as a crash; returning normally would count it
// as passed.
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "event_fuzzer: %s\n", what);
  std::abort();
}

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool isUtf8(const std::string& s) {
  // The header has no increment because the step varies: one byte for ASCII, n for a longer
  // sequence.
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07;
    } else {
      // A continuation byte in lead position, or a byte from F8 up, starts no sequence.
      return false;
    }
    // Rejects a sequence cut off by the end of the string, and keeps s[i + k] below within bounds.
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by sequence length; entries 0 and 1 are only padding. C0 AF decodes to 2F, below the
    // minimum of 80 for two bytes, so it is overlong; ED A0 80 decodes to D800, a surrogate.
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

struct Built {
  JsonObject object;
  bool finite = true;  // every double in it is finite
};

// Turns fuzzer input into an event and tracks whether it may be encoded. It stops adding members
// once the input is used up, so short inputs give small or empty objects.
Built buildObject(FuzzedDataProvider& in, int depth) {
  Built built;
  std::set<std::string> keys;  // the tool never writes a key twice
  const int members = in.ConsumeIntegralInRange(0, 4);
  for (int m = 0; m < members && in.remaining_bytes() > 0; ++m) {
    // Keys are the tool's own ASCII names; malformed ones could collide
    // once replaced, so they stay well-formed here.
    std::string key = in.ConsumeRandomLengthString(16);
    if (!isUtf8(key)) key = "k" + std::to_string(m);
    // Also needed for the substitute keys, since "k1" may already have come from the input.
    if (!keys.insert(key).second) continue;
    // Choice 4, a list of objects, is offered only below depth 3, which bounds the recursion:
    // objects at depth 3 hold no further objects.
    switch (in.ConsumeIntegralInRange(0, depth < 3 ? 4 : 3)) {
      case 0:
        built.object.emplace_back(key, JsonValue(in.ConsumeIntegral<std::int64_t>()));
        break;
      case 1: {
        // Copying raw bits reaches NaNs, infinities and subnormals as well as ordinary values.
        const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        built.finite = built.finite && std::isfinite(d);
        built.object.emplace_back(key, JsonValue(d));
        break;
      }
      case 2:
        built.object.emplace_back(key, JsonValue(in.ConsumeRandomLengthString(64)));
        break;
      case 3: {
        std::vector<std::string> strings;
        const int n = in.ConsumeIntegralInRange(0, 3);
        for (int k = 0; k < n; ++k) strings.push_back(in.ConsumeRandomLengthString(16));
        built.object.emplace_back(key, JsonValue(std::move(strings)));
        break;
      }
      default: {
        std::vector<JsonObject> list;
        const int n = in.ConsumeIntegralInRange(0, 3);
        for (int k = 0; k < n; ++k) {
          Built element = buildObject(in, depth + 1);
          // One non-finite number at any depth marks the whole event, because encodeEvent accepts
          // or refuses an event as a unit.
          built.finite = built.finite && element.finite;
          list.push_back(std::move(element.object));
        }
        built.object.emplace_back(key, JsonValue(std::move(list)));
      }
    }
  }
  return built;
}

// Declared ahead because compareValue and compare call each other for nested lists.
void compare(const JsonObject& sent, const json::Value& read);

void compareValue(const JsonValue& sent, const json::Value& read) {
  if (const auto* i = std::get_if<std::int64_t>(&sent.value)) {
    if (!read.isNumber() || read.integer() != *i) fault("integer does not read back");
  } else if (const auto* d = std::get_if<double>(&sent.value)) {
    // Exact comparison without a tolerance, so the encoder must write enough digits to restore the
    // same double. NaN, which never equals itself, does not get here: events with non-finite
    // numbers return earlier.
    if (!read.isNumber() || read.number() != *d) fault("double does not read back exactly");
  } else if (const auto* s = std::get_if<std::string>(&sent.value)) {
    if (!read.isString()) fault("string does not read back as a string");
    // A malformed string is changed by the replacement, so only its type is checked here.
    if (isUtf8(*s) && read.string() != *s) fault("UTF-8 string does not read back unchanged");
  } else if (const auto* strings = std::get_if<std::vector<std::string>>(&sent.value)) {
    if (!read.isArray() || read.array().size() != strings->size())
      fault("list of strings does not read back");
    for (std::size_t k = 0; k < strings->size(); ++k) {
      const json::Value& element = read.array()[k];
      if (!element.isString()) fault("list element does not read back as a string");
      if (isUtf8((*strings)[k]) && element.string() != (*strings)[k])
        fault("UTF-8 list element does not read back unchanged");
    }
  } else {
    // The remaining alternative; std::get would throw if the variant held another type.
    const auto& list = std::get<std::vector<JsonObject>>(sent.value);
    if (!read.isArray() || read.array().size() != list.size()) fault("list does not read back");
    for (std::size_t k = 0; k < list.size(); ++k) compare(list[k], read.array()[k]);
  }
}

// Members are matched by position, so the parser has to keep them in written order. The size check
// comes first because it keeps members()[k] in range.
void compare(const JsonObject& sent, const json::Value& read) {
  if (!read.isObject() || read.members().size() != sent.size()) fault("object does not read back");
  for (std::size_t k = 0; k < sent.size(); ++k) {
    const auto& [key, value] = read.members()[k];
    if (isUtf8(sent[k].first) && key != sent[k].first) fault("key does not read back");
    compareValue(sent[k].second, value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Built event = buildObject(in, 0);
  const std::optional<std::string> text = clipwright::encodeEvent(event.object);
  if (!event.finite) {
    if (text) fault("an event with a non-finite number was encoded");
    return 0;
  }
  if (!text) fault("an event of finite numbers was not encoded");
  // A newline inside a string has to come out escaped, since events are told apart by line.
  if (text->find('\n') != std::string::npos) fault("an encoded event spans lines");
  if (!isUtf8(*text)) fault("an encoded event is not UTF-8");
  // Writing i + 1 < size() avoids the wrap of size() - 1 on an empty text. The last character is
  // left out; in an encoded object it is the closing brace.
  for (std::size_t i = 0; i + 1 < text->size(); ++i)
    if ((*text)[i] == '/' && (i == 0 || (*text)[i - 1] != '\\')) fault("unescaped solidus");
  json::Value read;
  try {
    read = json::parse(*text);
  } catch (const json::ParseError&) {
    // Prints the text before aborting, because fault itself reports only a fixed message.
    std::fprintf(stderr, "%s\n", text->c_str());
    fault("an encoded event is not JSON");
  }
  compare(event.object, read);
  return 0;
}
