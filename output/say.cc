/*
 * Turns an event into compact JSON and hands it to the platform as one line. Two mutually
 * recursive functions append to a single string: an object writes its members in stored order, and
 * a value holding a list of objects calls back for each element. A false return from any depth
 * travels up to encodeEvent, which then yields no text, so say writes nothing.
 */
#include <charconv>
#include <cmath>
#include <utility>

#include "output/event.h"
#include "platform/base/text.h"
#include "platform/platform.h"

namespace clipwright {

namespace {

bool appendObject(std::string& out, const JsonObject& object);

bool appendValue(std::string& out, const JsonValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value.value)) {
    out += std::to_string(*i);
  } else if (const auto* b = std::get_if<bool>(&value.value)) {
    out += *b ? "true" : "false";
  } else if (const auto* d = std::get_if<double>(&value.value)) {
    // JSON has no form for NaN or infinity. The text appended so far stays in out, so a caller
    // must discard it on false.
    if (!std::isfinite(*d)) return false;
    // The longest shortest form takes 24 characters, as in -2.2250738585072014e-308, so to_chars
    // cannot run out of room and its error code needs no check.
    char buf[32];
    // Shortest text that reads back as the same double.
    const auto result = std::to_chars(buf, buf + sizeof buf, *d);
    out.append(buf, result.ptr);
  } else if (const auto* s = std::get_if<std::string>(&value.value)) {
    base::appendJsonString(out, *s, base::Slash::escaped);
  } else if (const auto* strings = std::get_if<std::vector<std::string>>(&value.value)) {
    out += '[';
    for (std::size_t i = 0; i < strings->size(); ++i) {
      if (i) out += ',';
      base::appendJsonString(out, (*strings)[i], base::Slash::escaped);
    }
    out += ']';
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
    base::appendJsonString(out, key, base::Slash::escaped);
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
