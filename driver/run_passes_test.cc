/*
 * Runs the whole tool on a scripted platform and compares the exact lines it writes, the platform
 * calls it makes and its exit status. passWith() builds a pass with a single word, and runWith()
 * installs the passes, applies a case's adjustments and runs the tool. The tables cover the choice
 * of the best pass, the confidence floor, very short audio and failures at each stage. Because
 * whole line lists are compared, a missing, extra or reordered event fails a case too.
 */
#include "driver/run_passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/support/scripted_run.h"

namespace clipwright {
namespace {

using scripted::PassScript;
using scripted::resultOf;
using scripted::ScriptedPlatform;
using scripted::timedRun;
using testing::runTool;

// A pass whose one word "w<n>" ends at 5 s of the default 5 s of audio.
PassScript passWith(double confidence, const std::string& word = "hello") {
  PassScript pass;
  // The word starts at 4.5 s and lasts 0.5 s, so it reaches the end of the audio and completes its
  // pass's share of the progress.
  pass.results = {resultOf({timedRun(word, 4.5, 0.5, confidence)})};
  // 80000 / 16000 is 5 s. Having an end time sends runPasses to finalizeAndFinish; a test that
  // wants the other branch clears it.
  pass.analysisEnd = CMTime::make(80000, 16000);
  return pass;
}

struct Outcome {
  std::vector<std::string> lines;
  std::optional<int> exitStatus;
  std::vector<std::string> calls;
};

Outcome runWith(std::vector<std::string> locales, std::vector<PassScript> passes,
                const std::function<void(ScriptedPlatform&)>& adjust = {}) {
  ScriptedPlatform platform;
  // fr_FR is answered with its underscore, so a report of fr-FR shows that the final event
  // converts the identifier.
  platform.supported = {{"en-US", "en-US"}, {"de-DE", "de-DE"}, {"fr_FR", "fr_FR"}};
  platform.passes = std::move(passes);
  // Runs after the passes are in place, so an adjustment may edit p.passes[1], as the failure
  // cases do. It must come before runTool.
  if (adjust) adjust(platform);
  std::vector<std::string> args = {"tool", "a.wav"};
  args.insert(args.end(), locales.begin(), locales.end());
  Outcome r;
  r.lines = runTool(platform, args);
  r.exitStatus = platform.exitStatus;
  r.calls = platform.calls;
  return r;
}

TEST(RunPasses, WholeRunsReportTheEarliestMostConfidentPass) {
  struct Row {
    const char* name;
    std::vector<std::string> locales;
    std::vector<PassScript> passes;
    std::vector<std::string> lines;
  };
  // With two locales each pass is worth half the progress: the first word ends at (0 + 1) / 2 =
  // 0.5, and the second at (1 + 1) / 2 = 1, written as 0.99 because 1 is kept for the end of the
  // run. Passes without words write no progress between 0 and 1. Their confidences tie, so the
  // first locale is named.
  const Row rows[] = {
      {"one pass",
       {"en-US"},
       {passWith(0.8)},
       {R"({"progress":0})", R"({"progress":0.99})", R"({"progress":1})",
        R"({"locale":"en-US","words":[{"w":"hello","s":4.5,"e":5}]})"}},
      {"a tie keeps the earlier pass",
       {"en-US", "de-DE"},
       {passWith(0.8, "one"), passWith(0.8, "eins")},
       {R"({"progress":0})", R"({"progress":0.5})", R"({"progress":0.99})", R"({"progress":1})",
        R"({"locale":"en-US","words":[{"w":"one","s":4.5,"e":5}]})"}},
      {"a strictly better later pass wins, reported in BCP 47 form",
       {"en-US", "fr_FR"},
       {passWith(0.5, "one"), passWith(0.51, "un")},
       {R"({"progress":0})", R"({"progress":0.5})", R"({"progress":0.99})", R"({"progress":1})",
        R"({"locale":"fr-FR","words":[{"w":"un","s":4.5,"e":5}]})"}},
      {"a duplicated locale runs twice",
       {"de-DE", "de-DE"},
       {passWith(0.4, "erste"), passWith(0.9, "zweite")},
       {R"({"progress":0})", R"({"progress":0.5})", R"({"progress":0.99})", R"({"progress":1})",
        R"({"locale":"de-DE","words":[{"w":"zweite","s":4.5,"e":5}]})"}},
      {"confidence exactly at the floor reports words",
       {"en-US"},
       {passWith(0.3)},
       {R"({"progress":0})", R"({"progress":0.99})", R"({"progress":1})",
        R"({"locale":"en-US","words":[{"w":"hello","s":4.5,"e":5}]})"}},
      {"confidence below the floor reports no words",
       {"en-US"},
       {passWith(0.29)},
       {R"({"progress":0})", R"({"progress":0.99})", R"({"progress":1})",
        R"({"locale":"en-US","words":[]})"}},
      {"nothing recognized names the first locale",
       {"de-DE", "en-US"},
       {PassScript{}, PassScript{}},
       {R"({"progress":0})", R"({"progress":1})", R"({"locale":"de-DE","words":[]})"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome r = runWith(row.locales, row.passes);
    EXPECT_EQ(r.lines, row.lines);
    EXPECT_EQ(r.exitStatus, 0);
  }
}

TEST(RunPasses, EachPassRunsInOrderOnAFreshReaderAndFinishesTheAnalyzer) {
  PassScript noTime = passWith(0.9);
  // No analysis time, so the second pass must end through cancelAndFinishNow.
  noTime.analysisEnd = std::nullopt;
  Outcome r = runWith({"en-US", "de-DE"}, {passWith(0.5), noTime});
  std::vector<std::string> passCalls;
  // rfind(prefix, 0) gives 0 when the call starts with the prefix and a nonzero value otherwise,
  // so a call is kept only if it starts with none of the three.
  for (const auto& c : r.calls)
    if (c.rfind("supportedLocale", 0) && c.rfind("answered", 0) && c.rfind("write", 0))
      passCalls.push_back(c);
  // Each locale gets two transcribers, one for the shared asset request and a fresh one for its
  // pass. The file is opened three times: once by the probe and once per pass. The second pass
  // starts only after the first analyzer has finished.
  EXPECT_EQ(passCalls, (std::vector<std::string>{
                           "makeTranscriber(en-US)", "makeTranscriber(de-DE)",
                           "assetInstallationRequest(en-US,de-DE)", "openAudioFile(a.wav)",
                           "makeTranscriber(en-US)", "makeAnalyzer(en-US)", "openAudioFile(a.wav)",
                           "analyzeSequence", "finalizeAndFinish(80000/16000)",
                           "makeTranscriber(de-DE)", "makeAnalyzer(de-DE)", "openAudioFile(a.wav)",
                           "analyzeSequence", "cancelAndFinishNow", "exit(0)"}));
  // The pass without an analysis time still counts, and wins.
  EXPECT_EQ(r.lines.back(), R"({"locale":"de-DE","words":[{"w":"hello","s":4.5,"e":5}]})");
}

TEST(RunPasses, ShortAudioCountsAsAtLeastOneMillisecond) {
  struct Row {
    const char* name;
    std::int64_t frames;
    std::string progress;  // of a word ending at 0.5 ms
  };
  // The word ends at 0.5 ms. At 16000 Hz, 15 frames are 0.9375 ms and are raised to 1 ms, giving
  // 0.5 / 1 = 0.5, while 32 frames are 2 ms and give 0.5 / 2 = 0.25. Without the minimum, zero
  // frames would mean dividing by zero.
  for (const Row& row : {Row{"zero frames", 0, R"({"progress":0.5})"},
                         Row{"just under 1 ms counts as 1 ms", 15, R"({"progress":0.5})"},
                         Row{"exactly 1 ms", 16, R"({"progress":0.5})"},
                         Row{"2 ms is used as it is", 32, R"({"progress":0.25})"}}) {
    SCOPED_TRACE(row.name);
    PassScript pass;
    pass.results = {
        resultOf({TextRun{"a", CMTimeRange{CMTime::make(0, 10000), CMTime::make(5, 10000)}, 0.9}})};
    Outcome r = runWith({"en-US"}, {pass}, [&](ScriptedPlatform& p) { p.frames = row.frames; });
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[1], row.progress);
  }
}

TEST(RunPasses, FailuresEndTheRunWithTheirOwnText) {
  struct Row {
    const char* name;
    void (*script)(ScriptedPlatform&);
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"the probe cannot open the file",
       [](ScriptedPlatform& p) {
         // Failures are keyed by the order of opens: 0 is the probe, 1 the first pass and 2 the
         // second. The probe comes before {"progress":0}, so the error is the only line.
         p.openFailures.emplace(
             0,
             Error(kAudioDomain, 2, "cannot open audio file \"a.wav\": No such file or directory"));
       },
       {R"({"error":"cannot open audio file \"a.wav\": No such file or directory"})"}},
      {"the last pass cannot open the file",
       [](ScriptedPlatform& p) {
         // The second pass's reader. The first pass has completed by then, so its 0.5 is already
         // written.
         p.openFailures.emplace(
             2, Error(kAudioDomain, 5, "cannot open audio file \"a.wav\": read error"));
       },
       {R"({"progress":0})", R"({"progress":0.5})",
        R"({"error":"cannot open audio file \"a.wav\": read error"})"}},
      {"the analysis of the last pass fails",
       [](ScriptedPlatform& p) {
         // The second pass's word is still reported, hence the 0.99 ahead of the error.
         p.passes[1].analysisFailure = Error(kSpeechDomain, 1, "decoder: out of memory");
       },
       {R"({"progress":0})", R"({"progress":0.5})", R"({"progress":0.99})",
        R"({"error":"decoder: out of memory"})"}},
      {"finishing fails",
       [](ScriptedPlatform& p) {
         // The first pass fails while finishing, so the second never starts and the progress stays
         // at 0.5.
         p.passes[0].finishFailure = Error(kSpeechDomain, 1, "finish: stuck");
       },
       {R"({"progress":0})", R"({"progress":0.5})", R"({"error":"finish: stuck"})"}},
      {"the results fail",
       [](ScriptedPlatform& p) {
         // The collector task reads the results, so this error reaches runPasses when it awaits
         // the collector's value, after the analyzer has finished.
         p.passes[1].resultsFailure = Error(kSpeechDomain, 4, "results: engine died");
       },
       {R"({"progress":0})", R"({"progress":0.5})", R"({"progress":0.99})",
        R"({"error":"results: engine died"})"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both passes would succeed with 0.9 if left alone, so the scripted fault is the sole cause of
    // each error. No case may write {"progress":1} or a result line.
    Outcome r = runWith({"en-US", "de-DE"}, {passWith(0.9), passWith(0.9)}, row.script);
    EXPECT_EQ(r.lines, row.lines);
    EXPECT_EQ(r.exitStatus, 1);
  }
}

}  // namespace
}  // namespace clipwright
