/*
 * Pins the exact bytes that events become, since readers of standard output depend on them. A
 * table compares encoded events with their expected JSON, a second test covers numbers that JSON
 * cannot hold, and the last sends events through a scripted platform to see what is really
 * written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "output/event.h"
#include "platform/scripted/scripted_platform.h"

namespace clipwright {
namespace {

TEST(EncodeEvent, WritesCompactJsonByItsByteRules) {
  struct Row {
    const char* name;
    Event event;
    std::string json;
  };
  // The malformed UTF-8 rows fix how many U+FFFD come out. E2 80 is a valid start of a three-byte
  // character, so cut short it gives one. C0 can start no character and AF cannot stand alone,
  // which gives two. A0 may not follow ED, so ED A0 80 gives three.
  const Row rows[] = {
      {"integer stays an integer", {{"assets", 0}}, R"({"assets":0})"},
      {"double in shortest round-trip form",
       {{"progress", 0.1 + 0.2}},
       R"({"progress":0.30000000000000004})"},
      {"capped double", {{"progress", 0.99}}, R"({"progress":0.99})"},
      {"true and false", {{"chosen", true}, {"other", false}}, R"({"chosen":true,"other":false})"},
      {"whole double is still a number", {{"assets", 0.0}}, R"({"assets":0})"},
      {"solidus is escaped", {{"error", "a/b"}}, R"({"error":"a\/b"})"},
      {"quote, reverse solidus, line break",
       {{"error", "say \"hi\"\\\n"}},
       R"({"error":"say \"hi\"\\\n"})"},
      {"other control characters",
       {{"error", std::string("\x01\t\r\x1f", 4)}},
       R"({"error":"\u0001\t\r\u001f"})"},
      {"non-ASCII stays UTF-8",
       {{"w", "caf\xC3\xA9 \xE2\x80\xA6"}},
       "{\"w\":\"caf\xC3\xA9 \xE2\x80\xA6\"}"},
      {"a lone bad byte becomes U+FFFD", {{"error", "x\xFFy"}}, "{\"error\":\"x\xEF\xBF\xBDy\"}"},
      {"a cut-short sequence becomes one U+FFFD",
       {{"error", "x\xE2\x80y"}},
       "{\"error\":\"x\xEF\xBF\xBDy\"}"},
      {"an overlong form is not UTF-8",
       {{"error", "\xC0\xAF"}},
       "{\"error\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"a surrogate is not UTF-8",
       {{"error", "\xED\xA0\x80"}},
       "{\"error\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"four-byte character kept", {{"w", "\xF0\x9F\x8E\x99"}}, "{\"w\":\"\xF0\x9F\x8E\x99\"}"},
      {"result with words",
       {{"locale", "en-US"},
        {"words", std::vector<JsonObject>{{{"w", "hi"}, {"s", 0.063}, {"e", 1.5}}}}},
       R"({"locale":"en-US","words":[{"w":"hi","s":0.063,"e":1.5}]})"},
      {"result without words",
       {{"locale", "en-US"}, {"words", std::vector<JsonObject>{}}},
       R"({"locale":"en-US","words":[]})"},
      {"list of strings, escaped as strings",
       {{"removed", std::vector<std::string>{"de-DE", "a/\"b"}}},
       R"({"removed":["de-DE","a\/\"b"]})"},
      {"empty list of strings", {{"installed", std::vector<std::string>{}}}, R"({"installed":[]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A refused event shows up as <dropped>, which no row expects, so the row fails with a
    // readable difference instead of reading an empty optional.
    EXPECT_EQ(encodeEvent(row.event).value_or("<dropped>"), row.json);
  }
}

TEST(EncodeEvent, NumbersThatAreNotFiniteCannotBeEncoded) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {nan, inf, -inf}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(encodeEvent({{"progress", bad}}));
    // Here the bad number sits in an object inside a list, so the refusal must pass through both
    // levels of recursion and drop the whole event, including the valid locale before it.
    EXPECT_FALSE(
        encodeEvent({{"locale", "en-US"},
                     {"words", std::vector<JsonObject>{{{"w", "x"}, {"s", 0.0}, {"e", bad}}}}}));
  }
}

TEST(Say, EachEventIsOneWholeLineAndBadOnesAreDropped) {
  scripted::ScriptedPlatform platform;
  say(platform, {{"progress", 0}});
  say(platform, {{"progress", std::numeric_limits<double>::quiet_NaN()}});
  say(platform, {{"error", "two\nlines"}});
  // One write per event, each ending in byte 10 alone.
  ASSERT_EQ(platform.lines.size(), 2u);
  // The NaN event leaves no trace, not even an empty line. The line break inside the error text is
  // written as a backslash and n, so a raw byte 10 appears only where a line ends.
  EXPECT_EQ(platform.out, "{\"progress\":0}\n{\"error\":\"two\\nlines\"}\n");
}

}  // namespace
}  // namespace clipwright
