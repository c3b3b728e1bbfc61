#include "platform/linux/linux_platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <string_view>
#include <system_error>

#include "platform/base/fd_io.h"
#include "platform/linux/audio/audio_descriptor.h"
#include "platform/linux/audio/opened_audio_file.h"
#include "platform/linux/model_inventory.h"
#include "platform/linux/speech.h"
#include "platform/linux/speech/audio_probe.h"
#include "platform/linux/speech/recognizers.h"
#include "platform/linux/standard_output.h"

namespace clipwright::linux_platform {

namespace {

// The smallest stack a thread of the process gets: what the main thread
// usually has. glibc gives a new thread the size of RLIMIT_STACK, which may
// be far too little (64 KiB) for the catalog reader, ICU or FFmpeg.
constexpr std::size_t kThreadStack = 8u << 20;

// The signalfd of the signals that ask the process to end, or -1 with the
// errno of its failure; made once by prepareProcess.
int interruptions = -1;
int interruptionsError = 0;
LineWriter* processOutput = nullptr;

sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

void raiseThreadStacks() {
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) != 0) return;
  std::size_t size = 0;
  if (pthread_attr_getstacksize(&attributes, &size) == 0 && size < kThreadStack &&
      pthread_attr_setstacksize(&attributes, kThreadStack) == 0)
    pthread_setattr_default_np(&attributes);
  pthread_attr_destroy(&attributes);
}

// The last resort for an exception that nothing caught (one thrown on a
// worker thread, say, when memory runs out there): one error event instead
// of the C++ library's message on standard error and an abort.
[[noreturn]] void endOnTerminate() {
  std::string_view line = "{\"error\":\"internal error\"}\n";
  if (const std::exception_ptr uncaught = std::current_exception()) {
    try {
      std::rethrow_exception(uncaught);
    } catch (const std::bad_alloc&) {
      line = "{\"error\":\"out of memory\"}\n";
    } catch (...) {
    }
  }
  // Through the writer, under its rules: nothing after a line that failed,
  // this one whole or not at all. Nothing is left to do when it fails.
  standardOutput().write(line);
  ::_exit(1);
}

}  // namespace

LineWriter& standardOutput() { return *processOutput; }

void prepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() returns the lowest free descriptor, which is `fd`.
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != fd && opened >= 0) close(opened);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD survives exec: a host that ignores it would have the
  // kernel reap every child of this process, so that no wait could tell how
  // one ended (and a kill could reach a recycled pid).
  signal(SIGCHLD, SIG_DFL);
  // Inherited by the recognizer processes: OpenBLAS, which the recognizer
  // links, starts one thread per CPU as it loads (before the recognizer's
  // main) unless told one, and each worker sets its own count. Only here is
  // the process still single-threaded enough to change its environment.
  setenv("OPENBLAS_NUM_THREADS", "1", 1);
  // Over a file size limit a write fails with EFBIG, and the install that
  // made it ends in its error, instead of the process being killed.
  signal(SIGXFSZ, SIG_IGN);
  // Blocked, the signals wait in the signalfd until the main loop takes
  // them; a thread that waits for anything else (a full standard output)
  // waits for the signalfd too. Without a signalfd they keep their default
  // action, and the platform cannot be made.
  const sigset_t ending = endingSignals();
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  interruptions = signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC);
  if (interruptions < 0) {
    interruptionsError = errno;
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
  }
  processOutput = LineWriter::shared(1, interruptions).release();  // lives as long as the process
  raiseThreadStacks();
  std::set_terminate(endOnTerminate);
}

namespace {

std::string signalName(int number) {
  switch (number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
  }
  return "signal " + std::to_string(number);
}

// The signalfd that prepareProcess made; throws when it could not.
int interruptionDescriptor() {
  if (interruptions < 0) throw std::system_error(interruptionsError, std::generic_category());
  return interruptions;
}

class LinuxPlatform final : public Platform {
public:
  // A signal that comes before it is awaited waits in the signalfd (blocked
  // since prepareProcess) until then.
  explicit LinuxPlatform(Executor ex)
      : executor_(ex),
        signals_(ex, interruptionDescriptor()),
        recognizerExecutable_(recognizerExecutable()),
        models_(makeModelInventory()),
        recognizers_(makeRecognizers(ex, recognizerExecutable_)) {}
  // The signalfd is the process's, which the writer of standard output uses too.
  ~LinuxPlatform() override { signals_.release(); }

  Executor mainExecutor() override { return executor_; }

  Async<std::optional<Locale>> supportedLocale(const Locale& equivalentTo) override {
    co_return resolveLocale(equivalentTo.identifier, models_->knownTags());
  }
  std::optional<Error> localeSupportFailure() override { return models_->catalogFailure(); }
  std::string bcp47Identifier(const Locale& locale) override {
    return linux_platform::bcp47Identifier(locale);
  }

  std::shared_ptr<SpeechTranscriber> makeTranscriber(const Locale& locale,
                                                     TranscriberOptions options) override {
    return linux_platform::makeTranscriber(executor_, locale, std::move(options));
  }
  std::unique_ptr<SpeechAnalyzer> makeAnalyzer(
      std::vector<std::shared_ptr<SpeechTranscriber>> modules) override {
    return linux_platform::makeAnalyzer(executor_, std::move(modules), *models_, recognizers_);
  }
  // The run's passes are these modules, in order: when nothing needs
  // installing, their first models start loading now, beside the audio
  // probe and everything else before the first pass.
  Async<std::shared_ptr<AssetInstallationRequest>> assetInstallationRequest(
      const std::vector<std::shared_ptr<SpeechTranscriber>>& modules) override {
    std::vector<std::string> tags;
    std::vector<std::optional<InstalledModel>> passes;
    for (const auto& module : modules) {
      tags.push_back(module->locale().identifier);
      passes.push_back(models_->installed(tags.back()));
    }
    std::shared_ptr<AssetInstallationRequest> request = models_->requestFor(tags);
    recognizers_->expect(std::move(passes), request == nullptr);
    co_return request;
  }

  // The file is opened and probed once per run; every later reader of the
  // same path shares that descriptor and those figures.
  Async<std::unique_ptr<AudioFile>> openAudioFileForReading(const FileURL& url) override {
    if (!audio_ || audio_->url.path != url.path) {
      base::Fd fd = openAudioDescriptor(url.path);
      const ProbedLength probed =
          co_await probeAudio(executor_, recognizerExecutable_, fd.get(), url.path);
      audio_ = std::make_shared<const OpenedAudio>(OpenedAudio{url, std::move(fd), probed});
    }
    co_return std::make_unique<OpenedAudioFile>(audio_);
  }

  // A line that cannot be written is dropped, and so is every later one. A
  // signal while it waits for the reader ends the run from here.
  void writeStandardOutput(std::string_view bytes) override {
    if (standardOutput().write(bytes) == Written::interrupted) endOnSignal();
  }
  [[noreturn]] void exitProcess(int status) override { ::_exit(status); }

  void onInterruption(std::function<void(const std::string&)> end) override {
    end_ = std::move(end);
    awaitSignal();
  }
  // Worker threads end with the process; recognizer processes die with it
  // (PR_SET_PDEATHSIG); an install must remove its working directory first.
  void abandonWork() override { models_->abortInstallations(); }

private:
  void awaitSignal() {
    signals_.async_wait(asio::posix::descriptor_base::wait_read, [this](std::error_code error) {
      if (!error && !endOnSignal()) awaitSignal();
    });
  }
  // Ends the run for the signal waiting in the signalfd; false when there
  // is none after all. From here on no line waits for the reader: the
  // interruption event goes out at once or not at all.
  bool endOnSignal() {
    signalfd_siginfo info{};
    if (::read(interruptions, &info, sizeof info) != sizeof info) return false;
    standardOutput().stopWaiting();
    if (!end_) {
      abandonWork();
      exitProcess(1);
    }
    end_(signalName(static_cast<int>(info.ssi_signo)));
    exitProcess(1);  // not reached: `end_` ends the process
  }

  Executor executor_;
  asio::posix::stream_descriptor signals_;
  std::string recognizerExecutable_;
  std::unique_ptr<ModelInventory> models_;
  std::shared_ptr<Recognizers> recognizers_;
  std::shared_ptr<const OpenedAudio> audio_;
  std::function<void(const std::string&)> end_;
};

}  // namespace

std::unique_ptr<Platform> makeLinuxPlatform(Executor mainExecutor) {
  return std::make_unique<LinuxPlatform>(mainExecutor);
}

}  // namespace clipwright::linux_platform
