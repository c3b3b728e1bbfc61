// A platform whose every answer is scripted by the test, and which records
// the calls made of it in order. It drives the run sequence, the passes and
// the asset installation in process, without audio, models or a recognizer.
// It owns the main loop, so that pending tasks are torn down while the
// script they point into is still alive.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace clipwright::scripted {

struct Installation {
  // Each step waits `after`, then sets the completed fraction.
  struct Step {
    std::chrono::milliseconds after;
    double fraction;
  };
  std::vector<Step> steps;
  std::optional<Error> failure;  // raised once the steps are done
};

struct PassScript {
  std::vector<TranscriptionResult> results;  // delivered during the analysis
  std::optional<Error> resultsFailure;       // ends the results with an error
  std::optional<CMTime> analysisEnd;         // what analyzeSequence returns
  std::optional<Error> analysisFailure;
  std::optional<Error> finishFailure;         // raised by finalizeAndFinish
  std::chrono::milliseconds analysisTime{0};  // how long the analysis takes
};

struct OutputLine {
  std::string text;  // without byte 10
  std::chrono::steady_clock::time_point writtenAt;
};

class ScriptedPlatform final : public Platform {
public:
  ScriptedPlatform();
  ~ScriptedPlatform() override;

  // --- the script ---
  // identifier as written -> identifier of the locale the recognizer returns
  std::map<std::string, std::string> supported;
  std::optional<Error> supportFailure;  // what localeSupportFailure() answers
  std::optional<Error> requestFailure;
  std::exception_ptr requestThrows;          // thrown by the request call as it is
  std::optional<Installation> installation;  // a request is returned when set
  std::int64_t frames = 80000;
  double sampleRate = 16000;
  // The n-th opening of the audio file (0: the probe) fails with this error.
  std::map<int, Error> openFailures;
  std::vector<PassScript> passes;  // by pass index; missing ones deliver nothing
  // The next this many sleeps through the platform fail before they suspend,
  // as when no timer can be made.
  int failingSleeps = 0;
  // Each write to standard output blocks this long, as with a slow reader.
  std::chrono::milliseconds writeDelay{0};
  // The process is interrupted this long after onInterruption() is called;
  // never when unset.
  std::optional<std::chrono::milliseconds> interruptAfter;
  // The write to standard output of this index (0: the first) waits for a
  // reader that does not read when the process is interrupted: the line is
  // dropped and the run is ended from inside the write.
  std::optional<int> interruptWrite;
  std::string interruptionName = "SIGTERM";
  // The n-th opening of the audio file throws std::bad_alloc.
  std::optional<int> openRunsOutOfMemory;
  // The first this many writes to standard output throw std::bad_alloc
  // before writing anything, as when an event cannot be made.
  int writesOutOfMemory = 0;

  // --- the record ---
  std::vector<std::string> calls;
  int sleeps = 0;   // sleeps asked of the platform, failed ones included
  std::string out;  // every byte written to standard output
  std::vector<OutputLine> lines;
  std::optional<int> exitStatus;
  std::vector<std::shared_ptr<SpeechTranscriber>> transcribers;  // every one made

  MainLoop& loop() { return *loop_; }

  // Platform
  Executor mainExecutor() override { return loop_->executor(); }
  Async<std::optional<Locale>> supportedLocale(const Locale& equivalentTo) override;
  std::optional<Error> localeSupportFailure() override;
  std::string bcp47Identifier(const Locale& locale) override;
  std::shared_ptr<SpeechTranscriber> makeTranscriber(const Locale& locale,
                                                     TranscriberOptions options) override;
  std::unique_ptr<SpeechAnalyzer> makeAnalyzer(
      std::vector<std::shared_ptr<SpeechTranscriber>> modules) override;
  Async<std::shared_ptr<AssetInstallationRequest>> assetInstallationRequest(
      const std::vector<std::shared_ptr<SpeechTranscriber>>& modules) override;
  Async<std::unique_ptr<AudioFile>> openAudioFileForReading(const FileURL& url) override;
  Async<void> sleepUntil(ContinuousClock::time_point deadline) override;
  void writeStandardOutput(std::string_view bytes) override;
  [[noreturn]] void exitProcess(int status) override;
  void onInterruption(std::function<void(const std::string&)> end) override;
  void abandonWork() override;

private:
  Async<void> interruptLater();

  std::unique_ptr<MainLoop> loop_;
  std::function<void(const std::string&)> end_;
  int writes_ = 0;
  int opens_ = 0;
  int analyzers_ = 0;
};

// Text helpers for scripts.
TextRun timedRun(std::string characters, double startSeconds, double durationSeconds,
                 std::optional<double> confidence = std::nullopt);
TextRun plainRun(std::string characters);
TranscriptionResult resultOf(std::vector<TextRun> runs);

}  // namespace clipwright::scripted
