/*
 * Runs collectPass to its end on a scripted platform and checks the pass, the error and the
 * progress lines it leaves behind. The collect helper queues all results first, then drives the
 * coroutine on the platform's main loop until it finishes, so each test is one plain call.
 * Expected progress values follow from the runs' end times, the audio length and the pass's place
 * among the passes.
 */
#include "pass/collect_pass.h"

#include <gtest/gtest.h>

#include "platform/scripted/scripted_platform.h"

namespace clipwright {
namespace {

using scripted::resultOf;
using scripted::timedRun;

// Holds a pass after success or an error text after failure, not both; the lines are filled in
// either way.
struct Collected {
  std::optional<Pass> pass;
  std::optional<std::string> error;
  std::vector<std::string> lines;
};

// Delivers `results` (and then the end, or `failure`) to a fresh transcriber
// and runs collectPass over them as pass `passIndex` of `passCount`.
Collected collect(std::vector<TranscriptionResult> results, std::int64_t passIndex,
                  size_t passCount, double audioDuration = 5.0,
                  std::optional<Error> failure = std::nullopt) {
  scripted::ScriptedPlatform platform;
  auto transcriber = platform.makeTranscriber(Locale{"en-US"}, {});
  // Queued ahead of the end or the failure, so collectPass sees every result before it learns how
  // the sequence closes.
  for (auto& result : results) transcriber->results().push(std::move(result));
  if (failure)
    transcriber->results().fail(std::make_exception_ptr(*failure));
  else
    transcriber->results().finish();
  Collected collected;
  // The lambda captures nothing: its closure is gone once this statement ends, while parameters
  // live in the coroutine's frame. The references among them stay valid because run() below keeps
  // this function's locals alive until the task is done.
  startTask(
      platform.mainExecutor(),
      [](Platform& platform, std::shared_ptr<SpeechTranscriber> transcriber, std::int64_t passIndex,
         size_t passCount, double audioDuration, Collected& collected,
         MainLoop& loop) -> Async<void> {
        try {
          collected.pass =
              co_await collectPass(platform, Locale{"en-US"}, transcriber, passIndex, audioDuration,
                                   std::vector<Locale>(passCount, Locale{"en-US"}));
        } catch (const Error& e) {
          collected.error = e.localizedDescription();
        }
        // Reached after success and after a caught Error alike, so run() returns in both cases.
        loop.stop();
      }(platform, transcriber, passIndex, passCount, audioDuration, collected, platform.loop()));
  platform.loop().run();
  for (const auto& line : platform.lines) collected.lines.push_back(line.text);
  return collected;
}

// Runs ending at 1 s, 1.02 s, 1.5 s and 5 s of 5 s of audio, one per result.
std::vector<TranscriptionResult> workedExample() {
  // The arguments are text, start, duration and confidence: "c" starts at 1.2 s and lasts 0.3 s,
  // so it ends at 1.5 s.
  return {resultOf({timedRun("a", 0.5, 0.5, 0.9)}), resultOf({timedRun("b", 1.0, 0.02, 0.9)}),
          resultOf({timedRun("c", 1.2, 0.3, 0.9)}), resultOf({timedRun("d", 4.0, 1.0, 0.9)})};
}

// One result per run, each run ending at `ends[i]` seconds.
std::vector<TranscriptionResult> runsEndingAt(std::vector<double> ends) {
  std::vector<TranscriptionResult> results;
  for (double end : ends) results.push_back(resultOf({timedRun("w", 0, end, 0.9)}));
  return results;
}

TEST(CollectPass, ProgressIsThinnedAndCapped) {
  struct Row {
    const char* name;
    std::vector<TranscriptionResult> results;  // of 5 s of audio
    std::int64_t passIndex;
    size_t passCount;
    std::vector<std::string> lines;
  };
  // For pass 0 of 1 the worked example gives 0.2, 0.204, 0.3 and 1: the second rises by only 0.004
  // and is skipped, the last is capped. As pass 1 of 2 the same runs give 0.6, 0.602, 0.65 and 1.
  const Row rows[] = {
      {"pass 0 of 1",
       workedExample(),
       0,
       1,
       {R"({"progress":0.2})", R"({"progress":0.3})", R"({"progress":0.99})"}},
      {"pass 1 of 2",
       workedExample(),
       1,
       2,
       {R"({"progress":0.6})", R"({"progress":0.65})", R"({"progress":0.99})"}},
      // 0.05 s and 0.1 s of 5 s are exactly 0.01 and 0.02 as doubles.
      {"a rise of exactly 0.01 is written",
       runsEndingAt({0, 0.05, 0.1}),
       0,
       1,
       {R"({"progress":0})", R"({"progress":0.01})", R"({"progress":0.02})"}},
      {"a run ending after the audio counts as its end",
       runsEndingAt({7.5}),
       0,
       2,
       {R"({"progress":0.5})"}},
      // The mark is 1, not the 0.99 written: a second run at the end is no rise.
      {"the mark is the value before the cap",
       runsEndingAt({5, 5}),
       0,
       1,
       {R"({"progress":0.99})"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Collected c = collect(row.results, row.passIndex, row.passCount);
    ASSERT_TRUE(c.pass);
    EXPECT_EQ(c.lines, row.lines);
    EXPECT_EQ(c.pass->words.size(), row.results.size());  // one run per result
  }
}

TEST(CollectPass, ConfidenceIsTheMeanOverRunsThatCarryOne) {
  Collected c = collect({resultOf({timedRun("a", 0, 1, 0.5), timedRun("b", 1, 1, 1.0)}),
                         resultOf({timedRun("c", 2, 1, std::nullopt)})},
                        0, 1);
  ASSERT_TRUE(c.pass);
  // (0.5 + 1.0) / 2; counting the third word, which has no confidence, would give 0.5.
  EXPECT_EQ(c.pass->confidence, 0.75);
  ASSERT_EQ(c.pass->words.size(), 3u);
  EXPECT_EQ(c.pass->words[2], (WordEntry{"c", 2.0, 3.0}));
  EXPECT_EQ(c.pass->locale, Locale{"en-US"});
}

TEST(CollectPass, ResultsWithoutTimedRunsGiveAnEmptyPassAndNoEvent) {
  // Covers both ways to yield no word: a run without a time range and a result without runs.
  Collected c = collect({resultOf({scripted::plainRun("hello")}), resultOf({})}, 0, 1);
  ASSERT_TRUE(c.pass);
  EXPECT_TRUE(c.pass->words.empty());
  // With nothing counted the mean is set to 0 rather than computed as 0 / 0, which would be NaN.
  EXPECT_EQ(c.pass->confidence, 0.0);
  EXPECT_TRUE(c.lines.empty());
}

TEST(CollectPass, ARunEndingEarlierNeitherEmitsNorLowersTheMark) {
  // 3 s, then back to 1 s, then 3.04 s (only 0.008 above the mark at 0.6),
  // then 3.1 s (0.02 above it).
  Collected c = collect({resultOf({timedRun("a", 2, 1, 0.5), timedRun("b", 0.5, 0.5, 0.5),
                                   timedRun("c", 3, 0.04, 0.5), timedRun("d", 3, 0.1, 0.5)})},
                        0, 1);
  ASSERT_TRUE(c.pass);
  // Had the run at 1 s lowered the mark to 0.2, the one at 3.04 s would have added a line for
  // 0.608.
  EXPECT_EQ(c.lines, (std::vector<std::string>{R"({"progress":0.6})", R"({"progress":0.62})"}));
}

// Depends on the mark starting below zero; from 0, this run would be no rise and nothing would be
// written.
TEST(CollectPass, FirstRunEndingAtZeroEmitsZero) {
  Collected c = collect({resultOf({timedRun("a", 0, 0, 0.5)})}, 0, 1);
  EXPECT_EQ(c.lines, std::vector<std::string>{R"({"progress":0})"});
}

TEST(CollectPass, AFailingResultsSequenceFailsWithItsOwnError) {
  Collected c = collect({resultOf({timedRun("a", 0.5, 0.5, 0.9)})}, 0, 1, 5.0,
                        Error("clipwright.speech", 7, "recognizer: the engine stopped"));
  // The exception leaves co_await before the assignment, so the word already collected is lost
  // with the pass, though its progress line (1 s of 5 s) stays written.
  EXPECT_FALSE(c.pass);
  EXPECT_EQ(c.error, "recognizer: the engine stopped");
  EXPECT_EQ(c.lines, std::vector<std::string>{R"({"progress":0.2})"});
}

}  // namespace
}  // namespace clipwright
