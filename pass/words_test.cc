/*
 * Runs extractWords over a table of attributed texts and compares each resulting word with the
 * expected one. A row holds the runs that go in and the words that must come out, so a run that
 * should yield nothing simply has no counterpart on the expected side. Times are built from
 * integer counts and a timescale, which lets a row place a value exactly on a rounding boundary.
 */
#include "pass/words.h"

#include <gtest/gtest.h>

#include <limits>

namespace clipwright {
namespace {

// Both values share one timescale: range(150, 25, 100) starts at 1.5 s and lasts 0.25 s, so it
// ends at 1.75 s.
CMTimeRange range(std::int64_t start, std::int64_t duration, std::int32_t timescale) {
  return CMTimeRange{CMTime::make(start, timescale), CMTime::make(duration, timescale)};
}

struct Expected {
  WordEntry entry;
  std::optional<double> confidence;
  double endSeconds;
};

TEST(ExtractWords, OneEntryPerTimedRunWithTimesRoundedToMilliseconds) {
  struct Row {
    const char* name;
    std::vector<TextRun> runs;
    std::vector<Expected> words;
  };
  // As start and as duration with timescale 1, the sum of the two no longer fits in 64 bits, which
  // gives the last row its end without a finite value.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const Row rows[] = {
      {"no runs", {}, {}},
      {"run without time range", {{"hello", std::nullopt, std::nullopt}}, {}},
      {"confidence without time range is ignored", {{"hello", std::nullopt, 0.9}}, {}},
      {"time range without confidence",
       {{"hello", range(150, 25, 100), std::nullopt}},
       {{{"hello", 1.5, 1.75}, std::nullopt, 1.75}}},
      {"timed and untimed runs mixed",
       {{"one", range(0, 50, 100), 0.5},
        {" ", std::nullopt, std::nullopt},
        {"two", range(60, 40, 100), 1.0}},
       {{{"one", 0.0, 0.5}, 0.5, 0.5}, {{"two", 0.6, 1.0}, 1.0, 1.0}}},
      {"leading space is kept",
       {{" hello", range(0, 1, 1), 0.5}},
       {{{" hello", 0.0, 1.0}, 0.5, 1.0}}},
      {"blank run is kept",
       {{"  ", range(1, 1, 1), std::nullopt}},
       {{{"  ", 1.0, 2.0}, std::nullopt, 2.0}}},
      {"empty run is kept",
       {{"", range(1, 1, 1), std::nullopt}},
       {{{"", 1.0, 2.0}, std::nullopt, 2.0}}},
      {"adjacent timed runs are not merged",
       {{"foot", range(0, 10, 100), 0.8}, {"ball", range(10, 10, 100), 0.7}},
       {{{"foot", 0.0, 0.1}, 0.8, 0.1}, {{"ball", 0.1, 0.2}, 0.7, 0.2}}},
      {"halfway goes away from zero: 62.5 ms",
       {{"a", range(625, 625, 10000), std::nullopt}},
       {{{"a", 0.063, 0.125}, std::nullopt, 0.125}}},
      {"halfway goes away from zero: 0.5 ms",
       {{"a", range(5, 5, 10000), std::nullopt}},
       {{{"a", 0.001, 0.001}, std::nullopt, 0.001}}},
      {"halfway goes away from zero: -62.5 ms",
       {{"a", range(-625, 1250, 10000), std::nullopt}},
       {{{"a", -0.063, 0.063}, std::nullopt, 0.0625}}},
      {"end rounded from the unrounded end, not start plus rounded duration",
       {{"a", range(4, 4, 10000), std::nullopt}},
       {{{"a", 0.0, 0.001}, std::nullopt, 0.0008}}},
      {"end of different timescales is exact",
       {{"a", CMTimeRange{CMTime::make(1, 3), CMTime::make(1, 6)}, std::nullopt}},
       {{{"a", 0.333, 0.5}, std::nullopt, 0.5}}},
      {"a start with no finite value yields no word",
       {{"bad", CMTimeRange{CMTime::invalid(), CMTime::make(1, 1)}, 0.9},
        {"good", range(1, 1, 1), 0.5}},
       {{{"good", 1.0, 2.0}, 0.5, 2.0}}},
      {"an end that overflows yields no word", {{"bad", range(big, big, 1), 0.9}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<TimedWord> words = extractWords(AttributedString{row.runs});
    // An assertion, since the loop below indexes both vectors with the same i; a differing count
    // ends the test here.
    ASSERT_EQ(words.size(), row.words.size());
    for (size_t i = 0; i < words.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(words[i].entry.w, row.words[i].entry.w);
      // Exact comparison of doubles is intended: a rounded time must be the very double that the
      // decimal literal denotes, such as 0.063.
      EXPECT_EQ(words[i].entry.s, row.words[i].entry.s);
      EXPECT_EQ(words[i].entry.e, row.words[i].entry.e);
      EXPECT_EQ(words[i].runConfidence, row.words[i].confidence);
      // The unrounded end is checked apart from entry.e: for range(4, 4, 10000) they are 0.0008
      // and 0.001.
      EXPECT_EQ(words[i].endSeconds, row.words[i].endSeconds);
    }
  }
}

}  // namespace
}  // namespace clipwright
