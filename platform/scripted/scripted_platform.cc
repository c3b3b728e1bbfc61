/*
 * Answers platform calls from fields that a test fills in beforehand, and appends what happens to
 * the shared log `calls`. Analyzers, file openings and writes are numbered by counters as they are
 * requested, and those numbers select the scripted pass or failure. An analyzer feeds the results
 * sequence of its first transcriber, which is how scripted text reaches the code under test.
 * Analyzers, requests and running coroutines refer back to the platform, so it must outlive them.
 */
#include "platform/scripted/scripted_platform.h"

#include <cerrno>
#include <cmath>
#include <new>
#include <thread>

#include "platform/base/text.h"

namespace clipwright::scripted {

namespace {

// Gives value and timescale unreduced: value 1500 with timescale 1000 reads "1500/1000".
std::string describe(CMTime t) {
  return std::to_string(t.value) + "/" + std::to_string(t.timescale);
}

// Plays one script into the results of one transcriber. It owns a copy of the script and a share
// of the transcriber, so both last as long as the analyzer.
class ScriptedAnalyzer final : public SpeechAnalyzer {
public:
  ScriptedAnalyzer(ScriptedPlatform& platform, PassScript script,
                   std::shared_ptr<SpeechTranscriber> module)
      : platform_(platform), script_(std::move(script)), module_(std::move(module)) {}

  Async<std::optional<CMTime>> analyzeSequence(AudioFile&) override {
    platform_.calls.push_back("analyzeSequence");
    auto& results = module_->results();
    for (const TranscriptionResult& result : script_.results) {
      results.push(result);
      // Gives the reader of the results a turn after each push, so results can be consumed while
      // the analysis is still going on.
      co_await yield();
    }
    // Ending the results with an error does not end the analysis, which goes on to its own
    // scripted return or failure.
    if (script_.resultsFailure) results.fail(std::make_exception_ptr(*script_.resultsFailure));
    co_await yield();
    // This is the runtime's sleep and not the platform's, so it neither counts in `sleeps` nor
    // uses up one of failingSleeps.
    if (script_.analysisTime.count() > 0)
      co_await sleepUntil(ContinuousClock::now() + script_.analysisTime);
    if (script_.analysisFailure) throw *script_.analysisFailure;
    co_return script_.analysisEnd;
  }
  Async<void> finalizeAndFinish(CMTime through) override {
    platform_.calls.push_back("finalizeAndFinish(" + describe(through) + ")");
    // Thrown before the results are finished, so after this failure it is cancelAndFinishNow that
    // closes the sequence.
    if (script_.finishFailure) throw *script_.finishFailure;
    module_->results().finish();
    co_return;
  }
  Async<void> cancelAndFinishNow() override {
    platform_.calls.push_back("cancelAndFinishNow");
    module_->results().finish();
    co_return;
  }

private:
  ScriptedPlatform& platform_;
  PassScript script_;
  std::shared_ptr<SpeechTranscriber> module_;
};

class ScriptedRequest final : public AssetInstallationRequest {
public:
  ScriptedRequest(ScriptedPlatform& platform, Installation script)
      : platform_(platform), script_(std::move(script)) {}
  Async<void> downloadAndInstall() override {
    platform_.calls.push_back("downloadAndInstall");
    for (const Installation::Step& step : script_.steps) {
      // Each wait starts when the previous step is done, so steps of 10 ms and 20 ms take about 30
      // ms together.
      co_await sleepUntil(ContinuousClock::now() + step.after);
      progress_.setFractionCompleted(step.fraction);
    }
    // Marks the end of the steps and is logged even when the scripted failure follows.
    platform_.calls.push_back("installed");
    if (script_.failure) throw *script_.failure;
  }
  const Progress& progress() const override { return progress_; }

private:
  ScriptedPlatform& platform_;
  Installation script_;
  Progress progress_;
};

// Holds only the facts about a file and no samples. The default script of 80000 frames at 16000 Hz
// describes 5 seconds.
class ScriptedAudioFile final : public AudioFile {
public:
  ScriptedAudioFile(FileURL url, std::int64_t frames, double rate)
      : url_(std::move(url)), frames_(frames), rate_(rate) {}
  const FileURL& url() const override { return url_; }
  std::int64_t length() const override { return frames_; }
  double sampleRate() const override { return rate_; }

private:
  FileURL url_;
  std::int64_t frames_;
  double rate_;
};

}  // namespace

ScriptedPlatform::ScriptedPlatform() : loop_(std::make_unique<MainLoop>()) {}

// Pending tasks hold references into this object: end them first. The
// transcribers' sequences hold timers of the loop, so they go before it.
ScriptedPlatform::~ScriptedPlatform() {
  // Members are destroyed in reverse order of declaration, which would take loop_ before the
  // transcribers, so the order is forced here.
  transcribers.clear();
  loop_.reset();
}

Async<std::optional<Locale>> ScriptedPlatform::supportedLocale(const Locale& equivalentTo) {
  // Copied before the first yield, so the rest does not depend on the caller's locale staying
  // alive.
  const std::string id = equivalentTo.identifier;
  calls.push_back("supportedLocale(" + id + ")");
  // Answer a few turns later, as a real query would.
  co_await yield();
  co_await yield();
  // With a separate entry for the answer, the log shows whether other calls came between question
  // and answer.
  calls.push_back("answered(" + id + ")");
  // The match is exact: a script that lists "en_US" has no answer for "en-US" unless that is
  // listed too.
  auto found = supported.find(id);
  if (found == supported.end()) co_return std::nullopt;
  co_return Locale{found->second};
}

std::optional<Error> ScriptedPlatform::localeSupportFailure() {
  calls.push_back("localeSupportFailure");
  return supportFailure;
}

std::string ScriptedPlatform::bcp47Identifier(const Locale& locale) {
  return base::hyphenated(locale.identifier);
}

std::shared_ptr<SpeechTranscriber> ScriptedPlatform::makeTranscriber(const Locale& locale,
                                                                     TranscriberOptions options) {
  calls.push_back("makeTranscriber(" + locale.identifier + ")");
  auto made = std::make_shared<SpeechTranscriber>(loop_->executor(), locale, std::move(options));
  // The shared copy lets a test inspect a transcriber after the code under test has let go of it.
  transcribers.push_back(made);
  return made;
}

std::unique_ptr<SpeechAnalyzer> ScriptedPlatform::makeAnalyzer(
    std::vector<std::shared_ptr<SpeechTranscriber>> modules) {
  std::string names;
  for (const auto& m : modules) names += (names.empty() ? "" : ",") + m->locale().identifier;
  calls.push_back("makeAnalyzer(" + names + ")");
  const int index = analyzers_++;
  // With two scripted passes, the third analyzer has index 2 and gets an empty script: no results,
  // no failure and no end time.
  PassScript script = index < static_cast<int>(passes.size()) ? passes[index] : PassScript{};
  // Only the first module receives results. An empty list makes at() throw std::out_of_range.
  return std::make_unique<ScriptedAnalyzer>(*this, std::move(script), modules.at(0));
}

Async<std::shared_ptr<AssetInstallationRequest>> ScriptedPlatform::assetInstallationRequest(
    const std::vector<std::shared_ptr<SpeechTranscriber>>& modules) {
  std::string names;
  for (const auto& m : modules) names += (names.empty() ? "" : ",") + m->locale().identifier;
  calls.push_back("assetInstallationRequest(" + names + ")");
  co_await yield();
  // A scripted Error wins over requestThrows, and both win over the installation. With none of
  // them set the answer is a null pointer.
  if (requestFailure) throw *requestFailure;
  if (requestThrows) std::rethrow_exception(requestThrows);
  if (!installation) co_return nullptr;
  co_return std::make_shared<ScriptedRequest>(*this, *installation);
}

Async<std::unique_ptr<AudioFile>> ScriptedPlatform::openAudioFileForReading(const FileURL& url) {
  calls.push_back("openAudioFile(" + url.path + ")");
  // Failed openings use up an index too, so a retry is matched against the next one.
  const int index = opens_++;
  // An unset optional equals no integer, so without a script this does not fire.
  if (openRunsOutOfMemory == index) throw std::bad_alloc();
  if (auto failure = openFailures.find(index); failure != openFailures.end()) throw failure->second;
  co_return std::make_unique<ScriptedAudioFile>(url, frames, sampleRate);
}

Async<void> ScriptedPlatform::sleepUntil(ContinuousClock::time_point deadline) {
  ++sleeps;
  // The sleep is already counted, and the error is thrown before any suspension.
  if (failingSleeps > 0) {
    --failingSleeps;
    throw Error(kRuntimeDomain, EMFILE, "cannot create a timer: Too many open files");
  }
  // The qualifier is needed: the plain name would find this member function and recurse.
  co_await clipwright::sleepUntil(deadline);
}

void ScriptedPlatform::writeStandardOutput(std::string_view bytes) {
  // The index advances on every call, so interruptWrite = 2 selects the third write, whatever
  // became of the first two.
  if (interruptWrite == writes_++) {
    std::string_view text = bytes;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    calls.push_back("write interrupted: " + std::string(text));
    calls.push_back("interrupted by " + interruptionName);
    // Runs the handler on the writer's own stack, so anything it throws, such as ProcessExit,
    // passes through the write.
    if (end_) end_(interruptionName);
    return;
  }
  if (writesOutOfMemory > 0) {
    --writesOutOfMemory;
    calls.push_back("write failed: out of memory");
    throw std::bad_alloc();
  }
  // `out` keeps the exact bytes, while `lines` and `calls` drop one trailing newline: "a\n" is
  // stored there as "a".
  out.append(bytes);
  std::string_view text = bytes;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // The time a line was written is when its write began.
  lines.push_back({std::string(text), std::chrono::steady_clock::now()});
  calls.push_back("write " + std::string(text));
  // Blocks the calling thread instead of suspending, so nothing else on that thread advances
  // during the delay.
  if (writeDelay.count() > 0) std::this_thread::sleep_for(writeDelay);
}

void ScriptedPlatform::exitProcess(int status) {
  calls.push_back("exit(" + std::to_string(status) + ")");
  exitStatus = status;
  loop_->stop();
  // Throwing keeps the promise not to return while leaving the test process alive. Status and log
  // are set first, so they are there once the exception is caught.
  throw ProcessExit{status};
}

void ScriptedPlatform::onInterruption(std::function<void(const std::string&)> end) {
  // Stored before the timer task starts, because interruptLater calls it without checking that it
  // is set.
  end_ = std::move(end);
  if (interruptAfter) startTask(mainExecutor(), interruptLater());
}

Async<void> ScriptedPlatform::interruptLater() {
  // Uses the runtime's sleep directly, so a script with failingSleeps cannot disturb the
  // interruption.
  co_await clipwright::sleepUntil(ContinuousClock::now() + *interruptAfter);
  calls.push_back("interrupted by " + interruptionName);
  end_(interruptionName);
}

void ScriptedPlatform::abandonWork() { calls.push_back("abandonWork"); }

TextRun timedRun(std::string characters, double startSeconds, double durationSeconds,
                 std::optional<double> confidence) {
  // Millisecond timescale: exact for the times tests write.
  const auto ms = [](double s) { return static_cast<std::int64_t>(std::llround(s * 1000)); };
  // Seconds become whole milliseconds, so 1.25 gives 1250/1000. Rounding to nearest keeps a
  // product just below a whole number from losing a millisecond.
  return TextRun{
      std::move(characters),
      CMTimeRange{CMTime::make(ms(startSeconds), 1000), CMTime::make(ms(durationSeconds), 1000)},
      confidence};
}

TextRun plainRun(std::string characters) { return TextRun{std::move(characters), {}, {}}; }

TranscriptionResult resultOf(std::vector<TextRun> runs) {
  return TranscriptionResult{AttributedString{std::move(runs)}};
}

}  // namespace clipwright::scripted
