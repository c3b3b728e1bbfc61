// Events: string-keyed maps of JSON values, written one per line by `say`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace clipwright {

class Platform;

struct JsonValue;
// Members in the order they were added; readers look them up by key.
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

struct JsonValue {
  std::variant<std::int64_t, double, std::string, std::vector<JsonObject>, std::vector<std::string>,
               bool>
      value;

  JsonValue(bool v) : value(v) {}
  JsonValue(int v) : value(std::int64_t{v}) {}
  JsonValue(std::int64_t v) : value(v) {}
  JsonValue(double v) : value(v) {}
  JsonValue(std::string v) : value(std::move(v)) {}
  JsonValue(const char* v) : value(std::string(v)) {}
  JsonValue(std::vector<JsonObject> v) : value(std::move(v)) {}
  JsonValue(std::vector<std::string> v) : value(std::move(v)) {}
};

using Event = JsonObject;

// The compact JSON text of an event, or none when it holds a number that is
// not finite. Strings are written as UTF-8 with `"`, `\`, `/` and control
// characters escaped; a byte sequence that is not UTF-8 becomes U+FFFD.
std::optional<std::string> encodeEvent(const Event& event);

// Writes one event as one line (its JSON text and byte 10) to standard output
// in a single write. An event that cannot be encoded, or a write that fails,
// is dropped silently: the caller carries on as if it had been written.
void say(Platform& platform, const Event& event);

}  // namespace clipwright
