// The transcriber and the analyzer over a recognizer process. The analyzer
// runs on the main executor and never blocks it: it starts (or reuses) the
// model's recognizer process, asks it for one pass over the file, and reads
// its replies asynchronously, turning each utterance into a result. The
// process does the decoding in workers of its own (recognizer_main.cc).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>

#include "platform/base/fd_io.h"
#include "platform/base/spawn_attributes.h"
#include "platform/linux/decoded_audio.h"
#include "platform/linux/speech.h"
#include "platform/linux/speech/decoder.h"
#include "platform/linux/speech/frames.h"
#include "platform/linux/speech/recognizer_process.h"
#include "platform/linux/speech/worker_count.h"

extern char** environ;

namespace clipwright::linux_platform {

namespace {

using speech::Decoder;
namespace frames = speech::frames;

// Where the results of one analysis go: a handle on each module's sequence.
struct Destination {
  AsyncSequence<TranscriptionResult> results;
  speech::RunAttributes attributes;
};

// `frames` sample frames at `rate` per second as a media time. An integral
// rate is the timescale itself; otherwise the smallest multiple of the rate
// up to 1000 that is integral, or microseconds.
std::optional<CMTime> mediaTime(std::int64_t frames, double rate) {
  if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
  for (std::int64_t multiple = 1; multiple <= 1000; ++multiple) {
    const double scaled = rate * static_cast<double>(multiple);
    if (scaled > INT32_MAX) break;
    if (scaled == std::floor(scaled))
      return CMTime::make(frames * multiple, static_cast<std::int32_t>(scaled));
  }
  return CMTime::make(std::llround(static_cast<double>(frames) / rate * 1e6), 1000000);
}

Error speechError(std::int64_t code, std::string message) {
  return Error(kSpeechDomain, code, std::move(message));
}

}  // namespace

// One recognizer process with one model loaded: started on the main
// executor (so that its PR_SET_PDEATHSIG follows the main thread, which
// lives as long as the tool), read and reaped asynchronously there.
class RecognizerProcess {
public:
  RecognizerProcess(Executor ex, InstalledModel model)
      : executor_(ex), model_(std::move(model)), replies_(ex) {}
  ~RecognizerProcess() { stop(); }

  const InstalledModel& model() const { return model_; }
  bool usable() const { return usable_; }
  std::int32_t frameRate() const { return frameRate_; }
  bool canReplay() const { return canReplay_; }

  // Starts the process and waits, without blocking, until the model is
  // loaded. Throws the load's error.
  Async<void> start(const std::string& executable) {
    const std::string context =
        "cannot load the " + model_.tag + " model from \"" + model_.acousticModelDir + "\": ";
    // Both pipes, their ends moved above the descriptors the recognizer is
    // given (3 and 4), so that the dup2 onto those never finds them there.
    int ends[4] = {-1, -1, -1, -1};
    auto closeAll = [&] {
      for (int& fd : ends)
        if (fd >= 0) ::close(std::exchange(fd, -1));
    };
    if (::pipe2(ends, O_CLOEXEC) != 0 || ::pipe2(ends + 2, O_CLOEXEC) != 0) {
      const int error = errno;
      closeAll();
      throw speechError(speech::kRecognizerFailed, context + systemMessage(error));
    }
    for (int& fd : ends) {
      const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
      if (high < 0) {
        const int error = errno;
        closeAll();
        throw speechError(speech::kRecognizerFailed, context + systemMessage(error));
      }
      ::close(std::exchange(fd, high));
    }
    int* requests = ends;
    int* replies = ends + 2;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, requests[0], 3);
    posix_spawn_file_actions_adddup2(&actions, replies[1], 4);
    const std::string toolPid = std::to_string(::getpid());
    std::vector<std::string> args = {executable,           toolPid,
                                     model_.tag,           model_.acousticModelDir,
                                     model_.languageModel, model_.dictionary};
    for (const ModelFileDigest& d : model_.digests)
      args.insert(args.end(), {d.path, std::to_string(d.size), d.sha256});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const base::CleanSignalsSpawnAttributes attributes;
    const int spawned =
        ::posix_spawn(&pid, executable.c_str(), &actions, attributes.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(requests[0]);
    ::close(replies[1]);
    if (spawned != 0) {
      ::close(requests[1]), ::close(replies[0]);
      throw speechError(speech::kRecognizerFailed, context + "cannot start the recognizer \"" +
                                                       executable +
                                                       "\": " + systemMessage(spawned));
    }
    pid_ = pid;
    requests_ = requests[1];
    std::error_code assigned;
    replies_.assign(replies[0], assigned);
    if (assigned) {
      ::close(replies[0]);
      stop();
      throw speechError(speech::kRecognizerFailed, context + assigned.message());
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));

    std::optional<frames::Frame> frame = co_await nextFrame();
    if (!frame) {
      const std::string how = co_await ended();
      throw speechError(speech::kModelLoadFailed,
                        context + how + "; the model's files may be damaged");
    }
    frames::Reader in(frame->payload);
    switch (frame->kind) {
      case frames::Kind::loaded: {
        std::uint8_t replay = 0;
        if (in.i32(frameRate_) && in.u8(replay) && in.done() && frameRate_ > 0 && replay <= 1) {
          canReplay_ = replay == 1;
          usable_ = true;
          co_return;
        }
        break;
      }
      case frames::Kind::loadFailed: {
        std::string message;
        if (!in.str(message) || !in.done()) break;
        stop();
        throw speechError(speech::kModelLoadFailed, message);
      }
      case frames::Kind::systemError: {
        std::int32_t error = 0;
        if (!in.i32(error) || !in.done()) break;
        stop();
        throw speechError(speech::kModelLoadFailed,
                          context + (error == ENOMEM ? "the recognizer ran out of memory"
                                                     : systemMessage(error)));
      }
      default:
        break;
    }
    stop();
    throw speechError(speech::kModelLoadFailed,
                      context + "the recognizer sent an unreadable reply");
  }

  void send(const std::string& bytes) {
    // A failure means the process is gone: its replies end and say how.
    base::writeAll(requests_, bytes);
  }

  // The next whole frame, none once the process closed its replies. Throws
  // when the bytes cannot be frames.
  Async<std::optional<frames::Frame>> nextFrame() {
    for (;;) {
      bool garbage = false;
      if (std::optional<frames::Frame> frame = splitter_.next(garbage)) co_return frame;
      if (garbage) co_return frames::Frame{frames::Kind{0}, {}};
      std::error_code ec;
      const std::size_t n = co_await replies_.async_read_some(
          asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!splitter_.empty()) co_return frames::Frame{frames::Kind{0}, {}};
        co_return std::nullopt;
      }
      splitter_.append(buffer_.data(), n);
    }
  }

  // After the replies ended: waits until the process has ended, reaps it,
  // and says how it ended ("the recognizer stopped (Segmentation fault)").
  Async<std::string> ended() {
    usable_ = false;
    int status = 0;
    if (pid_ > 0) {
      if (pidfd_ >= 0) {
        asio::posix::stream_descriptor exit(executor_, pidfd_);
        pidfd_ = -1;  // owned by `exit` now
        std::error_code ec;
        co_await exit.async_wait(asio::posix::stream_descriptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      }
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    co_return "the recognizer stopped (" + speech::describeStatus(status) + ")";
  }

  // Kills the process (if it still runs) and reaps it; its workers die with
  // it. Waits only for a process already killed.
  void stop() {
    usable_ = false;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (requests_ >= 0) ::close(requests_);
    requests_ = -1;
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    std::error_code ignored;
    replies_.close(ignored);
  }

private:
  Executor executor_;
  InstalledModel model_;
  pid_t pid_ = -1;
  int requests_ = -1;
  int pidfd_ = -1;
  asio::posix::stream_descriptor replies_;
  frames::Splitter splitter_;
  std::array<char, 65536> buffer_{};
  std::int32_t frameRate_ = 0;
  bool canReplay_ = false;
  bool usable_ = false;
};

// The recognizer processes of one run, one per model, kept between passes.
class Recognizers {
public:
  explicit Recognizers(std::string executable) : executable_(std::move(executable)) {}

  // The model's loaded recognizer, started when there is none that works.
  Async<std::shared_ptr<RecognizerProcess>> forModel(Executor ex, const InstalledModel& model) {
    auto found = processes_.find(model.tag);
    if (found != processes_.end() && found->second->usable() &&
        found->second->model().acousticModelDir == model.acousticModelDir &&
        found->second->model().languageModel == model.languageModel &&
        found->second->model().dictionary == model.dictionary)
      co_return found->second;
    if (found != processes_.end()) processes_.erase(found);
    auto process = std::make_shared<RecognizerProcess>(ex, model);
    co_await process->start(executable_);
    processes_[model.tag] = process;
    co_return process;
  }

private:
  std::string executable_;
  std::map<std::string, std::shared_ptr<RecognizerProcess>> processes_;
};

namespace {

class Analyzer final : public SpeechAnalyzer {
public:
  Analyzer(Executor ex, std::vector<Destination> destinations, InstalledModel model,
           std::shared_ptr<Recognizers> recognizers)
      : executor_(ex),
        destinations_(std::move(destinations)),
        model_(std::move(model)),
        recognizers_(std::move(recognizers)) {}

  // The reader is asked for its file, length and rate here and never again:
  // nothing of it is kept.
  Async<std::optional<CMTime>> analyzeSequence(AudioFile& reader) override {
    const std::string path = reader.url().path;
    const std::int64_t length = reader.length();
    const double rate = reader.sampleRate();
    if (running_)
      throw speechError(speech::kAnalysisBusy,
                        "cannot analyze the audio: an analysis is already running");
    running_ = true;
    std::int64_t samples = 0;
    std::exception_ptr failure;
    try {
      samples = co_await decode(path, length, rate);
    } catch (...) {
      failure = std::current_exception();
    }
    running_ = false;
    if (failure) failAll(failure);

    if (length > 0) {
      if (std::optional<CMTime> end = mediaTime(length, rate)) co_return end;
    }
    // The file did not say how long it is: what was decoded is the answer.
    if (samples > 0) co_return CMTime::make(samples, kRecognizerSampleRate);
    co_return std::nullopt;
  }

  Async<void> finalizeAndFinish(CMTime) override {
    // Every utterance was finalized when the stream ended.
    finishAll();
    co_return;
  }

  Async<void> cancelAndFinishNow() override {
    finishAll();
    co_return;
  }

private:
  // One pass through the model's recognizer; the samples it decoded. The
  // workers take the file's length from the tool's probe rather than each
  // probing it again.
  Async<std::int64_t> decode(const std::string& path, std::int64_t length, double rate) {
    std::optional<unsigned> workers =
        speech::workersFromEnvironment(std::getenv(speech::kWorkersVariable));
    if (!workers)
      workers =
          speech::workerCount(speech::systemWorkerLimits(),
                              length > 0 && rate > 0 ? static_cast<double>(length) / rate : 0);

    std::shared_ptr<RecognizerProcess> process = co_await recognizers_->forModel(executor_, model_);
    const std::string context = "cannot recognize speech with the " + model_.tag + " model: ";
    frames::Writer request(frames::Kind::decode);
    process->send(request.str(path).u32(*workers).i64(length).f64(rate).bytes());

    std::optional<std::uint64_t> last;
    for (;;) {
      std::optional<frames::Frame> frame = co_await process->nextFrame();
      if (!frame) throw speechError(speech::kRecognizerFailed, context + co_await process->ended());
      frames::Reader in(frame->payload);
      bool readable = false;
      switch (frame->kind) {
        case frames::Kind::result: {
          std::uint64_t index = 0;
          std::vector<speech::RecognizedWord> words;
          readable = in.u64(index) && in.words(words) && in.done() && (!last || index > *last) &&
                     plausible(words);
          if (!readable) break;
          last = index;
          for (Destination& to : destinations_)
            to.results.push(TranscriptionResult{
                speech::attributedText(words, process->frameRate(), to.attributes)});
          continue;
        }
        case frames::Kind::end: {
          std::int64_t samples = 0;
          std::uint64_t utterances = 0;
          readable = in.i64(samples) && in.u64(utterances) && in.done() && samples >= 0;
          if (readable) co_return samples;
          break;
        }
        case frames::Kind::failed: {
          std::uint64_t index = 0;
          std::string domain, message;
          std::int64_t code = 0;
          readable = in.u64(index) && in.str(domain) && in.i64(code) && in.str(message) &&
                     in.done() && !message.empty();
          // The process stays loaded for the next pass.
          if (readable) throw Error(domain, code, message);
          break;
        }
        default:
          break;
      }
      process->stop();
      throw speechError(speech::kRecognizerFailed,
                        context + "the recognizer sent an unreadable reply");
    }
  }

  // Words as the engine makes them: text, frames in order, a probability.
  static bool plausible(const std::vector<speech::RecognizedWord>& words) {
    if (words.empty()) return false;
    for (const speech::RecognizedWord& w : words)
      if (w.text.empty() || w.startFrame < 0 || w.endFrame < w.startFrame ||
          !(w.confidence >= 0.0 && w.confidence <= 1.0))
        return false;
    return true;
  }

  // Ends the results with `failure`, so that no reader waits for more, and
  // throws it.
  [[noreturn]] void failAll(std::exception_ptr failure) {
    for (Destination& to : destinations_) to.results.fail(failure);
    std::rethrow_exception(failure);
  }
  void finishAll() {
    for (Destination& to : destinations_) to.results.finish();
  }

  Executor executor_;
  std::vector<Destination> destinations_;
  InstalledModel model_;
  std::shared_ptr<Recognizers> recognizers_;
  bool running_ = false;
};

}  // namespace

std::shared_ptr<Recognizers> makeRecognizers(std::string executable) {
  return std::make_shared<Recognizers>(std::move(executable));
}

std::string recognizerExecutable() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
  dir = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
  const std::string beside = dir + "/" + speech::kRecognizerName;
  if (::access(beside.c_str(), X_OK) == 0) return beside;  // a build tree
  return dir + "/../lib/clipwright-speech/" + speech::kRecognizerName;
}

std::shared_ptr<SpeechTranscriber> makeTranscriber(Executor ex, const Locale& locale,
                                                   TranscriberOptions options) {
  return std::make_shared<SpeechTranscriber>(ex, locale, std::move(options));
}

std::unique_ptr<SpeechAnalyzer> makeAnalyzer(
    Executor ex, std::vector<std::shared_ptr<SpeechTranscriber>> modules, ModelInventory& models,
    std::shared_ptr<Recognizers> recognizers) {
  if (modules.empty())
    throw Error(kSpeechDomain, speech::kBadModules,
                "cannot make a speech analyzer: it has no modules");
  std::vector<Destination> destinations;
  for (const auto& module : modules) {
    if (!module)
      throw Error(kSpeechDomain, speech::kBadModules,
                  "cannot make a speech analyzer: a module is missing");
    if (module->locale() != modules.front()->locale())
      throw Error(kSpeechDomain, speech::kBadModules,
                  "cannot make a speech analyzer: its modules are for different locales (" +
                      modules.front()->locale().identifier + ", " + module->locale().identifier +
                      ")");
    destinations.push_back(
        Destination{module->results(),
                    {module->wants(ResultAttributeOption::audioTimeRange),
                     module->wants(ResultAttributeOption::transcriptionConfidence)}});
  }
  const std::string& tag = modules.front()->locale().identifier;
  std::optional<InstalledModel> model = models.installed(tag);
  if (!model)
    throw Error(kSpeechDomain, speech::kNoModel,
                "cannot make a speech analyzer for " + tag + ": no model is installed for it");
  return std::make_unique<Analyzer>(ex, std::move(destinations), std::move(*model),
                                    std::move(recognizers));
}

}  // namespace clipwright::linux_platform
