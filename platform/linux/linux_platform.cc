#include "platform/linux/linux_platform.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio/signal_set.hpp>
#include <cerrno>
#include <exception>
#include <new>
#include <string_view>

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
  base::writeAll(1, line);  // nothing is left to do when even this fails
  ::_exit(1);
}

}  // namespace

void prepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() returns the lowest free descriptor, which is `fd`.
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != fd && opened >= 0) close(opened);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // Over a file size limit a write fails with EFBIG, and the install that
  // made it ends in its error, instead of the process being killed.
  signal(SIGXFSZ, SIG_IGN);
  std::set_terminate(endOnTerminate);
  silenceLibraryLogging();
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

class LinuxPlatform final : public Platform {
public:
  // The signals are caught from here on, before any model or catalog is
  // looked at; one that comes before it is awaited is kept until then.
  explicit LinuxPlatform(Executor ex)
      : executor_(ex),
        signals_(ex, SIGTERM, SIGINT, SIGHUP),
        recognizerExecutable_(recognizerExecutable()),
        models_(makeModelInventory(recognizerExecutable_)),
        recognizers_(makeRecognizers(ex, recognizerExecutable_)) {}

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

  // A line that cannot be written is dropped, and so is every later one.
  void writeStandardOutput(std::string_view bytes) override { standardOutput_.write(bytes); }
  [[noreturn]] void exitProcess(int status) override { ::_exit(status); }

  Async<std::string> interruption() override {
    co_return signalName(co_await signals_.async_wait(asio::use_awaitable));
  }
  // Worker threads end with the process; recognizer processes die with it
  // (PR_SET_PDEATHSIG); an install must remove its working directory first.
  void abandonWork() override { models_->abortInstallations(); }

private:
  Executor executor_;
  asio::signal_set signals_;
  std::string recognizerExecutable_;
  std::unique_ptr<ModelInventory> models_;
  LineWriter standardOutput_{1};
  std::shared_ptr<Recognizers> recognizers_;
  std::shared_ptr<const OpenedAudio> audio_;
};

}  // namespace

std::unique_ptr<Platform> makeLinuxPlatform(Executor mainExecutor) {
  return std::make_unique<LinuxPlatform>(mainExecutor);
}

}  // namespace clipwright::linux_platform
