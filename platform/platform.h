// The seam between the tool and the operating system. Everything the tool
// needs of speech recognition, audio files, locales, model assets, standard
// output and process exit goes through `Platform`, so that the run sequence,
// the passes and the asset installation can be driven end to end by a
// scripted stand-in in tests, and by the real Linux pieces (FFmpeg, the
// Whisper recognizer, ICU, the model store) in the shipped binary. Only `main`
// builds the real implementation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/attributed_text.h"
#include "platform/error.h"
#include "platform/media_time.h"
#include "platform/runtime.h"

namespace clipwright {

// A locale made from an identifier exactly as written; making one never
// fails. Whether it is usable is decided by Platform::supportedLocale.
struct Locale {
  std::string identifier;
  friend bool operator==(const Locale&, const Locale&) = default;
};

// A file URL made from a path string, unchanged; making one touches nothing.
struct FileURL {
  std::string path;
  static FileURL fileURLWithPath(std::string path) { return FileURL{std::move(path)}; }
};

// The completed fraction of a long operation, normally 0..1. Written by the
// operation (on any thread), read at any moment without blocking.
class Progress {
public:
  double fractionCompleted() const { return fraction_.load(std::memory_order_relaxed); }
  void setFractionCompleted(double f) { fraction_.store(f, std::memory_order_relaxed); }

private:
  std::atomic<double> fraction_{0.0};
};

// One recognition result: its attributed text.
struct TranscriptionResult {
  AttributedString text;
};

enum class ResultAttributeOption { audioTimeRange, transcriptionConfidence };

struct TranscriberOptions {
  // Transcription and reporting options: the tool always passes none.
  std::vector<std::string> transcriptionOptions;
  std::vector<std::string> reportingOptions;
  std::vector<ResultAttributeOption> attributeOptions;
};

// A speech module for one locale. Its results sequence delivers, in order,
// every result of the analysis it is fed by, keeps results that arrive before
// it is first read, and ends once its analyzer has finished. Platforms derive
// from it to keep what their analyzer needs.
class SpeechTranscriber {
public:
  SpeechTranscriber(Executor ex, Locale locale, TranscriberOptions options)
      : locale_(std::move(locale)), options_(std::move(options)), results_(ex) {}
  virtual ~SpeechTranscriber() = default;

  const Locale& locale() const { return locale_; }
  const TranscriberOptions& options() const { return options_; }
  bool wants(ResultAttributeOption attribute) const {
    for (ResultAttributeOption wanted : options_.attributeOptions)
      if (wanted == attribute) return true;
    return false;
  }
  AsyncSequence<TranscriptionResult>& results() { return results_; }

private:
  Locale locale_;
  TranscriberOptions options_;
  AsyncSequence<TranscriptionResult> results_;
};

// An open audio file: its length and on-disk sample rate, and the file it was
// opened from, which an analysis reads the audio itself from, as often as it
// needs. Opening one may read the whole file to find its length; that work
// never runs on the main executor.
class AudioFile {
public:
  virtual ~AudioFile() = default;
  virtual const FileURL& url() const = 0;
  virtual std::int64_t length() const = 0;  // sample frames
  virtual double sampleRate() const = 0;    // frames per second on disk
};

// Drives its modules over an audio file.
class SpeechAnalyzer {
public:
  virtual ~SpeechAnalyzer() = default;
  // Analyses the whole file; the time of its last sample, or none. Reads
  // the reader's url, length and rate when called and keeps nothing of it.
  virtual Async<std::optional<CMTime>> analyzeSequence(AudioFile& reader) = 0;
  // Finalizes the results through `time`, then ends the results sequence.
  virtual Async<void> finalizeAndFinish(CMTime through) = 0;
  // Ends the results sequence at once; cannot fail.
  virtual Async<void> cancelAndFinishNow() = 0;
};

// Assets that must still be installed for a set of modules.
class AssetInstallationRequest {
public:
  virtual ~AssetInstallationRequest() = default;
  virtual Async<void> downloadAndInstall() = 0;
  virtual const Progress& progress() const = 0;
};

class Platform {
public:
  virtual ~Platform() = default;

  virtual Executor mainExecutor() = 0;

  // Locales. The recognizer's equivalent of `locale`, or none; never fails.
  virtual Async<std::optional<Locale>> supportedLocale(const Locale& equivalentTo) = 0;
  // Why a locale may have been missed: an error met while finding the
  // supported locales (a model list that could not be read), or none. The
  // run reports it in place of "no supported locale" when no identifier
  // resolved, since the wanted locale might have been listed there.
  virtual std::optional<Error> localeSupportFailure() { return std::nullopt; }
  // The locale's identifier in BCP 47 form ("en-US").
  virtual std::string bcp47Identifier(const Locale& locale) = 0;

  // Speech.
  virtual std::shared_ptr<SpeechTranscriber> makeTranscriber(const Locale& locale,
                                                             TranscriberOptions options) = 0;
  virtual std::unique_ptr<SpeechAnalyzer> makeAnalyzer(
      std::vector<std::shared_ptr<SpeechTranscriber>> modules) = 0;
  // A request when assets are missing for these modules, none otherwise.
  virtual Async<std::shared_ptr<AssetInstallationRequest>> assetInstallationRequest(
      const std::vector<std::shared_ptr<SpeechTranscriber>>& modules) = 0;

  // Audio. Fails with an Error when the file cannot be opened as audio.
  virtual Async<std::unique_ptr<AudioFile>> openAudioFileForReading(const FileURL& url) = 0;

  // Time. Sleeps until `deadline` on the continuous clock; fails when the
  // task is cancelled while it sleeps, or when the sleep cannot start.
  virtual Async<void> sleepUntil(ContinuousClock::time_point deadline) {
    return clipwright::sleepUntil(deadline);
  }

  // Process. One call writes one whole line; failures are dropped silently.
  // A request to end the process (see onInterruption) that comes while the
  // line waits for the reader drops the line and ends the run from inside
  // the call.
  virtual void writeStandardOutput(std::string_view bytes) = 0;
  // Ends the process with `status`. The real platform never returns; the
  // scripted one throws ProcessExit so a test can take over.
  [[noreturn]] virtual void exitProcess(int status) = 0;

  // Has `end` called with the request's name ("SIGTERM") when the process is
  // asked from outside to end (on Linux: SIGTERM, SIGINT or SIGHUP): on the
  // main executor, or from inside writeStandardOutput when the request comes
  // while a line waits for the reader. `end` ends the process; from then on
  // no line waits, so its event goes out at once or not at all. A request
  // that came before the call is not lost. Called once, on the main
  // executor. By default no request ever comes.
  virtual void onInterruption(std::function<void(const std::string& name)> /*end*/) {}
  // Stops what is in flight and would outlive the process or leave traces
  // behind (a model install's working directory, recognizer processes), so
  // that the process can end at once. Called on the main executor just before
  // the process ends on an interruption; returns within a second and never
  // fails.
  virtual void abandonWork() {}
};

// Thrown by a stand-in platform's exitProcess so that an in-process run ends
// where the real process would. Deliberately no std::exception, so no catch
// point of the tool can swallow it.
struct ProcessExit {
  int status;
};

}  // namespace clipwright
