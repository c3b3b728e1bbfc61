/*
 * Runs the whole sequence against a scripted platform and checks what reaches standard output, the
 * exit status and the order of the recorded platform calls. Each test fills in a ScriptedPlatform,
 * passes it with an argument list to runTool, and then reads back out, lines, calls and
 * exitStatus. The script has to be complete before runTool starts, and table rows build a new
 * platform each so that no recorded call carries over. Expected lines are spelled out byte for
 * byte, so a change in the encoder's escaping shows up here too.
 */
#include "driver/run_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "tests/support/scripted_run.h"

namespace clipwright {
namespace {

using scripted::ScriptedPlatform;
using testing::runTool;

// The three escaped bytes are the UTF-8 form of the ellipsis, which the encoder passes through as
// it is. The closing newline belongs to the expected output.
const std::string kUsageLine =
    "{\"error\":\"usage: clipwright-speech <audio file> <locale> \xE2\x80\xA6\"}\n";

// rfind with position 0 can match only at the start, so this is a starts-with test:
// "openAudioFile" is found whatever argument the recorded call carries.
bool called(const ScriptedPlatform& p, const std::string& prefix) {
  return std::any_of(p.calls.begin(), p.calls.end(),
                     [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

// The lists hold one and two arguments, both under the three that runSteps requires, so it throws
// before its first platform query.
TEST(RunSequence, ShortCommandLinesGiveTheUsageErrorAndTouchNothing) {
  for (const auto& args : {std::vector<std::string>{"clipwright-speech"},
                           std::vector<std::string>{"/some/other/name", "missing.wav"}}) {
    SCOPED_TRACE(args.size());
    ScriptedPlatform platform;
    platform.supported = {{"en-US", "en-US"}};
    runTool(platform, args);
    EXPECT_EQ(platform.out, kUsageLine);
    // The size is in bytes: 47 of ASCII text and 3 for the ellipsis.
    EXPECT_EQ(std::string(driver::kUsageMessage).size(), 50u);
    EXPECT_EQ(platform.exitStatus, 1);
    // Comparing the complete call list proves that nothing was queried. The newline is cut off
    // because the recorded write entry does not carry it.
    EXPECT_EQ(platform.calls,
              (std::vector<std::string>{"write " + kUsageLine.substr(0, kUsageLine.size() - 1),
                                        "exit(1)"}));
  }
}

TEST(RunSequence, NoSupportedLocaleEndsBeforeTheAudioFileIsTouched) {
  ScriptedPlatform platform;
  // If the file were opened before the locales were resolved, this message would take the place of
  // the expected one.
  platform.openFailures.emplace(
      0, Error(kAudioDomain, 2, "cannot open audio file \"x.wav\": No such file or directory"));
  runTool(platform, {"tool", "x.wav", "xx-YY", "en-US"});
  EXPECT_EQ(platform.out, "{\"error\":\"no supported locale\"}\n");
  EXPECT_EQ(platform.exitStatus, 1);
  EXPECT_FALSE(called(platform, "openAudioFile"));
  EXPECT_FALSE(called(platform, "assetInstallationRequest"));
}

// runSteps asks for localeSupportFailure only when no locale resolved. In the second row en-US
// resolves, so the same failure goes unreported and the run ends normally.
TEST(RunSequence, ALocaleListFailureReplacesNoSupportedLocaleOnly) {
  const Error unreadable(
      kAssetDomain, 1,
      "cannot read the catalog /d/catalog.json: line 1, column 2: expected a value");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::optional<Error> failure;
    std::string lastLine;
  };
  // The encoder writes a solidus as \/, which is why the expected path differs from the one in the
  // failure's message.
  const Row rows[] = {
      {"nothing resolved, a list unreadable",
       {"tool", "a.wav", "xx-YY"},
       unreadable,
       R"({"error":"cannot read the catalog \/d\/catalog.json: line 1, column 2: expected a value"})"},
      {"one resolved, a list unreadable",
       {"tool", "a.wav", "xx-YY", "en-US"},
       unreadable,
       R"({"locale":"en-US","words":[]})"},
      {"nothing resolved, every list read",
       {"tool", "a.wav", "xx-YY"},
       std::nullopt,
       R"({"error":"no supported locale"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPlatform platform;
    platform.supported = {{"en-US", "en-US"}};
    platform.supportFailure = row.failure;
    runTool(platform, row.args);
    // An assertion rather than an expectation, since back() on an empty vector is undefined.
    ASSERT_FALSE(platform.lines.empty());
    EXPECT_EQ(platform.lines.back().text, row.lastLine);
    // The status is derived from the expected line: 1 if it opens an error event, otherwise 0.
    EXPECT_EQ(platform.exitStatus, row.lastLine.rfind(R"({"error")", 0) == 0 ? 1 : 0);
  }
}

TEST(RunSequence, LocalesResolveOneAtATimeInArgumentOrder) {
  ScriptedPlatform platform;
  platform.supported = {{"en_US", "en-US"}, {"--help", "en-GB"}, {" en-US", "en-US"}};
  // Four identifiers follow the file name and each leaves a query and an answer, so the first
  // eight calls are theirs and index 8 begins the making of transcribers. "--help" is there to
  // show that it is treated as an identifier, not as an option.
  runTool(platform, {"tool", "a.wav", "en_US", "xx", "--help", " en-US"});
  // Each query is answered before the next identifier is looked at, and
  // identifiers reach the platform exactly as written.
  const std::vector<std::string> queries(platform.calls.begin(), platform.calls.begin() + 8);
  EXPECT_EQ(queries, (std::vector<std::string>{"supportedLocale(en_US)", "answered(en_US)",
                                               "supportedLocale(xx)", "answered(xx)",
                                               "supportedLocale(--help)", "answered(--help)",
                                               "supportedLocale( en-US)", "answered( en-US)"}));
  // The returned locales are kept, duplicates included, the unsupported one dropped.
  EXPECT_EQ(platform.calls.at(8), "makeTranscriber(en-US)");
  EXPECT_EQ(platform.calls.at(9), "makeTranscriber(en-GB)");
  EXPECT_EQ(platform.calls.at(10), "makeTranscriber(en-US)");
  // The request sees one module per resolved argument, so en-US stands in the list twice.
  EXPECT_EQ(platform.calls.at(11), "assetInstallationRequest(en-US,en-GB,en-US)");
  // This covers the three transcribers of the request and the three of the passes alike, so a pass
  // configured differently would fail here.
  for (const auto& t : platform.transcribers) {
    EXPECT_TRUE(t->options().transcriptionOptions.empty());
    EXPECT_TRUE(t->options().reportingOptions.empty());
    EXPECT_EQ(t->options().attributeOptions,
              (std::vector<ResultAttributeOption>{ResultAttributeOption::audioTimeRange,
                                                  ResultAttributeOption::transcriptionConfidence}));
  }
  // Every pass gets a transcriber of its own, never one of the request's.
  EXPECT_EQ(platform.transcribers.size(), 6u);
  // "en_US" and " en-US" both resolve to en-US, and each gets its own pass.
  EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "makeAnalyzer(en-US)"), 2);
  EXPECT_EQ(platform.lines.back().text, R"({"locale":"en-US","words":[]})");
}

// The request is awaited before installAssets and runPasses, so no progress line can come before
// the error.
TEST(RunSequence, FailingAssetRequestIsTheOnlyLine) {
  ScriptedPlatform platform;
  platform.supported = {{"en-US", "en-US"}};
  // A platform message with every character that needs care, and a file
  // name byte that is not UTF-8.
  platform.requestFailure = Error(kAssetDomain, 9, "cannot read \"/m\\odels/\xFF\":\nbroken");
  runTool(platform, {"tool", "a.wav", "en-US"});
  // In the output the quotes, solidus, backslash and newline are escaped, and the byte FF has
  // become EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(platform.out,
            "{\"error\":\"cannot read \\\"\\/m\\\\odels\\/\xEF\xBF\xBD\\\":\\nbroken\"}\n");
  EXPECT_EQ(platform.exitStatus, 1);
  EXPECT_FALSE(called(platform, "openAudioFile"));
}

// The rows take different handlers in endWithError: the runtime_error is caught as std::exception
// and gives its what(), while the int and the literal, thrown as a const char*, match no typed
// handler and fall to the last one.
TEST(RunSequence, AnythingThrownEndsInOneErrorEvent) {
  struct Row {
    const char* name;
    // An exception_ptr can hold a value of any type, so one table covers class and non-class
    // exceptions.
    std::exception_ptr thrown;
    std::string out;
  };
  const Row rows[] = {
      {"a library's exception says what it is",
       std::make_exception_ptr(std::runtime_error("vector::reserve")),
       "{\"error\":\"vector::reserve\"}\n"},
      {"an int", std::make_exception_ptr(42), "{\"error\":\"an unexpected failure\"}\n"},
      {"a string literal", std::make_exception_ptr("oops"),
       "{\"error\":\"an unexpected failure\"}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPlatform platform;
    platform.supported = {{"en-US", "en-US"}};
    platform.requestThrows = row.thrown;
    runTool(platform, {"tool", "a.wav", "en-US"});
    EXPECT_EQ(platform.out, row.out);
    EXPECT_EQ(platform.exitStatus, 1);
  }
}

// Three arguments are the least that runSteps accepts. With no results scripted, the result event
// has an empty word list.
TEST(RunSequence, SmallestCommandLineIsAccepted) {
  ScriptedPlatform platform;
  platform.supported = {{"en-US", "en-US"}};
  runTool(platform, {"tool", "a.wav", "en-US"});
  EXPECT_EQ(platform.exitStatus, 0);
  EXPECT_EQ(platform.lines.back().text, R"({"locale":"en-US","words":[]})");
}

// Wherever the run is when the process is interrupted, the work in flight is
// abandoned first, then one error event names the signal and the process
// ends; nothing of the run follows.
TEST(RunSequence, AnInterruptionEndsTheRunWhereverItIs) {
  using namespace std::chrono_literals;
  struct Row {
    const char* name;
    std::function<void(ScriptedPlatform&)> script;
    // How far into the run the interruption comes. It must be shorter than the step the row's
    // script makes slow, here 150 ms against 1000 or 2000 ms.
    std::chrono::milliseconds after;
    const char* signal;
    std::vector<std::string> lines;  // every line before the error
  } rows[] = {
      {"during the install",
       [](ScriptedPlatform& p) {
         // The first install step takes 1000 ms, so at 150 ms the reported progress is still 0.
         p.installation = scripted::Installation{{{1000ms, 0.5}}, {}};
       },
       150ms,
       "SIGTERM",
       {"{\"assets\":0}", "{\"assets\":0}"}},
      {"during the analysis",
       [](ScriptedPlatform& p) {
         scripted::PassScript pass;
         pass.analysisTime = 2000ms;
         p.passes = {pass};
       },
       150ms,
       "SIGHUP",
       {"{\"progress\":0}"}},
      {"during the analysis, after results",
       [](ScriptedPlatform& p) {
         scripted::PassScript pass;
         // The result arrives well before the 2000 ms of analysis are over, so its progress line
         // is already out when the interruption comes.
         pass.results = {scripted::resultOf({scripted::timedRun("so", 0.1, 0.2, 0.9)})};
         pass.analysisTime = 2000ms;
         p.passes = {pass};
       },
       150ms,
       "SIGINT",
       {"{\"progress\":0}", "{\"progress\":0.03}"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPlatform platform;
    platform.supported = {{"en-US", "en-US"}};
    // At 16000 frames a second this is ten seconds of audio. A run starting at 0.1 s and lasting
    // 0.2 s ends at 0.3 s, hence the progress of 0.03 in the last row.
    platform.frames = 16000 * 10;
    platform.interruptAfter = row.after;
    platform.interruptionName = row.signal;
    row.script(platform);
    std::vector<std::string> expected = row.lines;
    expected.push_back("{\"error\":\"interrupted by " + std::string(row.signal) + "\"}");
    // The whole list is compared, so a line written after the error event fails the test as well.
    EXPECT_EQ(runTool(platform, {"tool", "a.wav", "en-US"}), expected);
    EXPECT_EQ(platform.exitStatus, 1);
    // Gives the index of the first equal entry, or calls.size() when there is none, so a missing
    // abandonWork cannot satisfy the check below.
    const auto at = [&](const std::string& call) {
      return std::find(platform.calls.begin(), platform.calls.end(), call) - platform.calls.begin();
    };
    // Guards back() and the subtraction of 3 that follow.
    ASSERT_GE(platform.calls.size(), 3u);
    EXPECT_EQ(platform.calls.back(), "exit(1)");
    // The last three calls must be abandonWork, the write of the error event and exit(1), which
    // puts abandonWork at size - 3.
    EXPECT_EQ(at("abandonWork"), static_cast<long>(platform.calls.size()) - 3);
    EXPECT_FALSE(called(platform, "installed"));
    EXPECT_FALSE(called(platform, "finalizeAndFinish"));
  }
}

// A request to end the process while a line waits for a reader that does
// not read ends the run from inside that write, as any interruption does:
// the line is dropped, the work in flight abandoned, the interruption event
// written, status 1, and nothing of the run follows.
TEST(RunSequence, AnInterruptionWhileALineWaitsEndsTheRunFromTheWrite) {
  using namespace std::chrono_literals;
  struct Row {
    const char* name;
    std::function<void(ScriptedPlatform&)> script;
    // Counted from 0. The waiting line is dropped, so the index equals the number of lines
    // expected before the error: the result is write 3, after three progress lines.
    int write;                       // the index of the write that waits
    std::vector<std::string> lines;  // every line before the error
  } rows[] = {
      {"the first progress", [](ScriptedPlatform&) {}, 0, {}},
      {"the result",
       [](ScriptedPlatform& p) {
         scripted::PassScript pass;
         pass.results = {scripted::resultOf({scripted::timedRun("so", 0.1, 0.2, 0.9)})};
         p.passes = {pass};
       },
       3,
       {"{\"progress\":0}", "{\"progress\":0.03}", "{\"progress\":1}"}},
      {"an install's progress",
       [](ScriptedPlatform& p) {
         p.installation = scripted::Installation{{{400ms, 0.5}, {400ms, 0.9}}, {}};
       },
       2,
       {"{\"assets\":0}", "{\"assets\":0}"}},
      {"the error event of a failure",
       [](ScriptedPlatform& p) {
         // Here endWithError is entered again from inside its own say call. The event about the
         // file never gets out, and only the interruption is reported.
         p.openFailures.emplace(0, Error(kAudioDomain, 2, "cannot open audio file"));
       },
       0,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPlatform platform;
    platform.supported = {{"en-US", "en-US"}};
    platform.frames = 16000 * 10;
    platform.interruptWrite = row.write;
    row.script(platform);
    std::vector<std::string> expected = row.lines;
    expected.push_back("{\"error\":\"interrupted by SIGTERM\"}");
    EXPECT_EQ(runTool(platform, {"tool", "a.wav", "en-US"}), expected);
    EXPECT_EQ(platform.exitStatus, 1);
    const auto waited =
        std::find_if(platform.calls.begin(), platform.calls.end(),
                     [](const std::string& c) { return c.starts_with("write interrupted"); });
    // Without this, waited + 1 below would step past the end.
    ASSERT_NE(waited, platform.calls.end());
    // Comparing everything after the interrupted write checks the order of the ending and that no
    // further call follows it.
    EXPECT_EQ(
        std::vector<std::string>(waited + 1, platform.calls.end()),
        (std::vector<std::string>{"interrupted by SIGTERM", "abandonWork",
                                  "write {\"error\":\"interrupted by SIGTERM\"}", "exit(1)"}));
    EXPECT_FALSE(called(platform, "installed"));
  }
}

TEST(RunSequence, AnInterruptionAfterTheRunChangesNothing) {
  ScriptedPlatform platform;
  platform.supported = {{"en-US", "en-US"}};
  // No step is scripted to take time, so the run is over before 500 ms and the interruption finds
  // nothing to abandon.
  platform.interruptAfter = std::chrono::milliseconds(500);
  EXPECT_EQ(runTool(platform, {"tool", "a.wav", "en-US"}).back(),
            R"({"locale":"en-US","words":[]})");
  EXPECT_EQ(platform.exitStatus, 0);
  EXPECT_FALSE(called(platform, "abandonWork"));
}

// Running out of memory is a failure like any other, with a message of its
// own; when not even the event can be made, a fixed one is written.
TEST(RunSequence, RunningOutOfMemoryIsOneErrorEvent) {
  struct Row {
    const char* name;
    bool probeRunsOut;
    // How many writes fail for lack of memory. With 0 the message goes out through say; with 1 say
    // throws bad_alloc and the outer handler in endWithError writes its fixed line, which has the
    // same text.
    int writesRunOut;
  } rows[] = {
      {"the probe runs out", true, 0},
      {"the probe and the event run out", true, 1},
      {"an ordinary error whose event runs out", false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPlatform platform;
    platform.supported = {{"en-US", "en-US"}};
    // Both branches fail the first opening, before any progress line, so the write that runs out
    // is the one for the error event.
    if (row.probeRunsOut)
      platform.openRunsOutOfMemory = 0;
    else
      platform.openFailures.emplace(0, Error(kAudioDomain, 2, "cannot open audio file"));
    platform.writesOutOfMemory = row.writesRunOut;
    runTool(platform, {"tool", "a.wav", "en-US"});
    EXPECT_EQ(platform.out, "{\"error\":\"out of memory\"}\n");
    EXPECT_EQ(platform.exitStatus, 1);
  }
}

}  // namespace
}  // namespace clipwright
