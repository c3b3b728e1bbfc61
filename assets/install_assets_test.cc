/*
 * Checks the assets events written during an installation: their order, spacing, cap and end. The
 * cases that use install() run the whole tool on a scripted platform with one en-US pass, then
 * examine the timestamped lines, the exit status and the number of sleeps asked for. The last two
 * cases call installAssets and pollAssetProgress directly with small request classes. No process
 * exit ends those runs, so the task each one starts must stop the loop itself or run() would not
 * return.
 */
#include "assets/install_assets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include "tests/support/scripted_run.h"

namespace clipwright {
namespace {

using namespace std::chrono_literals;
using scripted::Installation;
using scripted::OutputLine;
using scripted::ScriptedPlatform;

struct InstallRun {
  std::vector<OutputLine> lines;
  std::optional<int> exitStatus;
  int sleeps = 0;  // sleeps the poller asked of the platform
};

InstallRun install(std::optional<Installation> installation,
                   std::chrono::milliseconds analysisTime = 0ms, bool audioMissing = false,
                   const std::function<void(ScriptedPlatform&)>& adjust = {}) {
  ScriptedPlatform platform;
  // Runs before the assignments below, which replace whatever it does to supported, installation
  // and passes. It is therefore only good for other settings, such as writeDelay and
  // failingSleeps.
  if (adjust) adjust(platform);
  platform.supported = {{"en-US", "en-US"}};
  platform.installation = std::move(installation);
  // A pass without results gives an empty word list, so a successful run ends in
  // {"locale":"en-US","words":[]}.
  platform.passes = {scripted::PassScript{}};
  platform.passes[0].analysisTime = analysisTime;
  // Key 0 is the first open of the run, which is the duration probe in runPasses. It fails before
  // {"progress":0} is written.
  if (audioMissing)
    platform.openFailures.emplace(
        0, Error(kAudioDomain, 2, "cannot open audio file \"a.wav\": No such file or directory"));
  testing::runTool(platform, {"tool", "a.wav", "en-US"});
  return InstallRun{platform.lines, platform.exitStatus, platform.sleeps};
}

bool isAssets(const OutputLine& line) { return line.text.rfind("{\"assets\":", 0) == 0; }
// The prefix {"assets": is 10 characters long, so parsing starts at the number: {"assets":0.25}
// gives 0.25. Call it only on lines that isAssets accepts.
double assetsValue(const OutputLine& line) { return std::strtod(line.text.c_str() + 10, nullptr); }

// The poller's lines: every assets line after the first.
std::vector<OutputLine> pollerLines(const InstallRun& run) {
  std::vector<OutputLine> polled;
  for (size_t i = 1; i < run.lines.size(); ++i)
    if (isAssets(run.lines[i])) polled.push_back(run.lines[i]);
  return polled;
}

// Every assets line comes before every other line.
void expectAssetsFirst(const InstallRun& run) {
  bool otherSeen = false;
  for (const OutputLine& line : run.lines) {
    if (!isAssets(line))
      otherSeen = true;
    else
      EXPECT_FALSE(otherSeen) << "assets event after another event: " << line.text;
  }
}

TEST(InstallAssets, NoRequestWritesNoAssetsEvent) {
  // Without an installation, installAssets gets no request and returns before writing, so the
  // first line is the one runPasses writes after its probe.
  InstallRun run = install(std::nullopt);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines[0].text, R"({"progress":0})");
  InstallRun missing = install(std::nullopt, 0ms, /*audioMissing=*/true);
  ASSERT_EQ(missing.lines.size(), 1u);
  EXPECT_EQ(missing.lines[0].text,
            R"({"error":"cannot open audio file \"a.wav\": No such file or directory"})");
}

TEST(InstallAssets, PollerReportsTheClimbingFractionEveryPollInterval) {
  Installation climbing;
  // Fifteen steps of 100 ms, rising by 1/15 each: the third is at 0.2 and the last at 1, which the
  // poller must still write as no more than 0.99.
  for (int i = 1; i <= 15; ++i) climbing.steps.push_back({100ms, i / 15.0});
  InstallRun run = install(climbing);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines[0].text, R"({"assets":0})");
  const std::vector<OutputLine> polled = pollerLines(run);
  // About 1.5 s at one event per 0.3 s: five or so, with room for a slow machine.
  EXPECT_GE(polled.size(), 3u);
  EXPECT_LE(polled.size(), 7u);
  double previous = 0;
  for (size_t i = 0; i < polled.size(); ++i) {
    SCOPED_TRACE(polled[i].text);
    const double value = assetsValue(polled[i]);
    EXPECT_GE(value, previous);
    EXPECT_LE(value, 0.99);
    previous = value;
    // The interval is 300 ms; the check allows 1 ms less. Only a lower bound holds here, since a
    // busy machine can stretch a gap.
    if (i > 0) EXPECT_GE(polled[i].writtenAt - polled[i - 1].writtenAt, 299ms);
  }
  expectAssetsFirst(run);
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(InstallAssets, ThePollIntervalStartsOnceTheEventIsWritten) {
  // A reader slow enough that each write takes 150 ms: the interval counts
  // from the end of the write, so poller events are at least 450 ms apart.
  Installation climbing;
  // The steps last 1.6 s together, long enough for the two or more poller events that a gap needs,
  // even at 450 ms apart.
  for (int i = 1; i <= 8; ++i) climbing.steps.push_back({200ms, i / 8.0});
  InstallRun run = install(climbing, 0ms, false, [](ScriptedPlatform& p) { p.writeDelay = 150ms; });
  const std::vector<OutputLine> polled = pollerLines(run);
  ASSERT_GE(polled.size(), 2u);
  for (size_t i = 1; i < polled.size(); ++i) {
    SCOPED_TRACE(polled[i].text);
    // 150 ms for the write plus the 300 ms sleep. If the deadline were taken before the write, the
    // gap could shrink to about 300 ms.
    EXPECT_GE(polled[i].writtenAt - polled[i - 1].writtenAt, 450ms);
  }
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(InstallAssets, APollerWhoseSleepCannotStartEndsAndTheInstallationGoesOn) {
  // Every sleep the poller asks for fails at once, as with no descriptor
  // left for a timer. Were the failure ignored, the poller would cycle
  // without pause; it ends instead after its first event.
  Installation steps;
  steps.steps = {{300ms, 0.5}, {300ms, 1.0}};
  // Far more failures than the single sleep expected below, so a poller that kept cycling would
  // show up as extra events and a higher sleep count.
  InstallRun run = install(steps, 0ms, false, [](ScriptedPlatform& p) { p.failingSleeps = 50; });
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0].text, R"({"assets":0})");
  EXPECT_EQ(pollerLines(run).size(), 1u);
  EXPECT_EQ(run.sleeps, 1);
  expectAssetsFirst(run);
  // The installation and the pass after it still complete: losing the poller costs progress
  // events, not the run.
  EXPECT_EQ(run.lines.back().text, R"({"locale":"en-US","words":[]})");
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(InstallAssets, FractionsAtOrAboveOneOrNotANumberAreWrittenAs099) {
  // fmin gives 0.99 for all three: it is the smaller number against 1.0 and 1.7, and fmin returns
  // the other argument when one is not a number. std::min(fraction, 0.99) would let the NaN
  // through.
  for (double fraction : {1.0, 1.7, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(fraction);
    Installation done;
    // The 700 ms step spans two poll intervals, so at least two poller events fit. Only the last
    // is compared below, as the first may be written before any step has taken effect.
    done.steps = {{10ms, fraction}, {700ms, fraction}};
    InstallRun run = install(done);
    const std::vector<OutputLine> polled = pollerLines(run);
    ASSERT_GE(polled.size(), 2u);
    EXPECT_EQ(polled.back().text, R"({"assets":0.99})");
  }
}

TEST(InstallAssets, AFailedInstallationEndsWithItsErrorAndNoLaterAssetsEvent) {
  Installation failing;
  failing.steps = {{350ms, 0.3}, {350ms, 0.6}};
  failing.failure =
      Error(kAssetDomain, 404, "cannot download the de-DE model from http://x/: HTTP 404");
  // The analysis time would only matter if the run wrongly went on after the failure; the error
  // must be the last line.
  InstallRun run = install(failing, 1000ms);
  ASSERT_GE(run.lines.size(), 3u);
  EXPECT_EQ(run.lines.front().text, R"({"assets":0})");
  // The expected text differs from the error's own because the event encoder writes each slash as
  // \/.
  EXPECT_EQ(run.lines.back().text,
            R"({"error":"cannot download the de-DE model from http:\/\/x\/: HTTP 404"})");
  EXPECT_GE(pollerLines(run).size(), 1u);
  expectAssetsFirst(run);
  EXPECT_EQ(run.exitStatus, 1);
}

TEST(InstallAssets, ShortInstallationWritesAtMostOnePollerEventAndNoneAfterItEnds) {
  Installation quick;
  // Shorter than the 300 ms interval, so the poller can write once at the start but is cancelled
  // during its first sleep.
  quick.steps = {{100ms, 0.5}};
  // The analysis outlasts several poll intervals: a poller that survived
  // its cancellation would write into it.
  InstallRun run = install(quick, 1000ms);
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0].text, R"({"assets":0})");
  EXPECT_LE(pollerLines(run).size(), 1u);
  expectAssetsFirst(run);
  EXPECT_EQ(run.lines.back().text, R"({"locale":"en-US","words":[]})");
}

// Fails after 400 ms, which is past the first poll interval, so the poller is already running and
// is normally in its second sleep when the failure arrives. The progress is never advanced.
class FailingRequest final : public AssetInstallationRequest {
public:
  Async<void> downloadAndInstall() override {
    co_await sleepUntil(ContinuousClock::now() + 400ms);
    throw Error(kAssetDomain, 2, "cannot download the de-DE model from http://x/: HTTP 404");
  }
  const Progress& progress() const override { return progress_; }
  Progress progress_;
};

TEST(InstallAssets, AFailedInstallationStopsThePollerItself) {
  // installAssets alone, with no exit after the failure to stop the loop:
  // the poller must end through its own cancellation.
  ScriptedPlatform platform;
  std::optional<std::string> failure;
  std::size_t linesAtFailure = 0;
  // The coroutine takes what it needs as parameters and captures nothing. Parameters are kept in
  // the coroutine's frame, whereas captures would live in the temporary lambda, which is gone once
  // this statement ends. The references stay valid because run() below returns before the locals
  // go out of scope.
  startTask(platform.mainExecutor(),
            [](ScriptedPlatform& platform, std::optional<std::string>& failure,
               std::size_t& linesAtFailure) -> Async<void> {
              try {
                co_await installAssets(platform, std::make_shared<FailingRequest>());
              } catch (const Error& e) {
                failure = e.localizedDescription();
              }
              // Counted with no suspension after the catch. installAssets has cancelled the poller
              // before rethrowing, so no further line may follow.
              linesAtFailure = platform.lines.size();
              // Keeps the loop turning for more than three poll intervals, so a poller that
              // outlived its cancellation would add lines.
              co_await sleepUntil(ContinuousClock::now() + 1000ms);
              platform.loop().stop();
            }(platform, failure, linesAtFailure));
  platform.loop().run();
  EXPECT_EQ(failure, "cannot download the de-DE model from http://x/: HTTP 404");
  EXPECT_GE(linesAtFailure, 2u);  // {"assets":0} and a poller event
  EXPECT_EQ(platform.lines.size(), linesAtFailure) << platform.lines.back().text;
}

// Holds a fraction that the test sets through the public field. pollAssetProgress only reads
// progress(), so the installation itself has nothing to do.
class FixedRequest final : public AssetInstallationRequest {
public:
  Async<void> downloadAndInstall() override { co_return; }
  const Progress& progress() const override { return progress_; }
  Progress progress_;
};

TEST(PollAssetProgress, CancelledWhileSleepingItEndsWithoutAnotherEvent) {
  ScriptedPlatform platform;
  auto request = std::make_shared<FixedRequest>();
  request->progress_.setFractionCompleted(0.25);
  bool pollerDone = false;
  startTask(platform.mainExecutor(),
            [](ScriptedPlatform& platform, std::shared_ptr<FixedRequest> request,
               bool& pollerDone) -> Async<void> {
              Task<void> poller =
                  startTask(platform.mainExecutor(), pollAssetProgress(platform, request));
              // The poller writes its event at once and then sleeps 300 ms, so a cancellation
              // after 100 ms falls inside that sleep.
              co_await sleepUntil(ContinuousClock::now() + 100ms);  // the poller sleeps now
              poller.cancel();
              // Runs well past the moment the cancelled sleep would have ended, so a second event
              // would have been written by now. done() is read before the loop stops.
              co_await sleepUntil(ContinuousClock::now() + 700ms);
              pollerDone = poller.done();
              platform.loop().stop();
            }(platform, request, pollerDone));
  platform.loop().run();
  EXPECT_TRUE(pollerDone);
  // One event, from before the cancellation: the interrupted sleep leads back to the isCancelled
  // test, which comes ahead of the next write.
  ASSERT_EQ(platform.lines.size(), 1u);
  EXPECT_EQ(platform.lines[0].text, R"({"assets":0.25})");
}

}  // namespace
}  // namespace clipwright
