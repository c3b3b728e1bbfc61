#include "platform/linux/assets/language_model.h"

#include <fcntl.h>
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string_view>

namespace clipwright::linux_platform {

namespace {

void discard(void*, err_lvl_t, const char*, ...) {}

// The engine writes its diagnostics to stderr unless told otherwise; nothing
// may reach stderr.
void silenceEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_logfp(nullptr);
    err_set_callback(discard, nullptr);
  });
}

}  // namespace

LanguageModelForm languageModelForm(const std::string& path, int& error) {
  error = 0;
  std::string head(64 * 1024, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return LanguageModelForm::other;
  }
  std::size_t filled = 0;
  while (filled < head.size()) {
    const ssize_t n = ::read(fd, head.data() + filled, head.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    filled += std::size_t(n);
  }
  ::close(fd);
  head.resize(filled);
  const std::string_view bytes = head;
  // The trie form starts with its name; the older DMP form with a 32-bit
  // length and then its name.
  if (bytes.rfind("Trie Language Model", 0) == 0 ||
      bytes.substr(0, 32).find("Darpa Trie LM") != std::string_view::npos)
    return LanguageModelForm::binary;
  // ARPA text may have free text before its "\data\" line.
  for (std::size_t at = 0; at < bytes.size();) {
    const std::string_view line = bytes.substr(at, bytes.find('\n', at) - at);
    if (line == "\\data\\" || line == "\\data\\\r") return LanguageModelForm::arpa;
    const std::size_t next = bytes.find('\n', at);
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return LanguageModelForm::other;
}

std::string binaryLanguageModelPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const bool hasExtension = dot != std::string::npos && dot > nameStart;
  return (hasExtension ? path.substr(0, dot) : path) + ".lm.bin";
}

namespace {

// Child exit statuses.
constexpr int kConverted = 0, kUnreadable = 10, kUnwritable = 11;

int convertHere(const std::string& arpaPath, const std::string& binaryPath) {
  silenceEngine();
  logmath_t* logmath = logmath_init(1.0001, 0, 0);
  if (!logmath) return kUnreadable;
  ngram_model_t* model = ngram_model_read(nullptr, arpaPath.c_str(), NGRAM_ARPA, logmath);
  if (!model) return kUnreadable;
  return ngram_model_write(model, binaryPath.c_str(), NGRAM_BIN) == 0 ? kConverted : kUnwritable;
  // The process ends next; freeing the model would only cost time.
}

}  // namespace

ConversionOutcome convertLanguageModel(const std::string& arpaPath, const std::string& binaryPath,
                                       const std::function<bool()>& stopRequested) {
  using Status = ConversionOutcome::Status;
  // The engine writes wherever it is told, so the target is claimed first.
  const int fd = ::open(binaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return {Status::systemError, errno};
  ::close(fd);

  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return {Status::systemError, errno};
  if (child == 0) {
    // The conversion is of no use once the installing process is gone.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(kUnwritable);
    // Whatever the engine or the allocator would print goes nowhere.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::_exit(convertHere(arpaPath, binaryPath));
  }
  int status = 0;
  bool aborted = false;
  for (;;) {
    const pid_t waited = ::waitpid(child, &status, stopRequested ? WNOHANG : 0);
    if (waited == child) break;
    if (waited < 0 && errno == EINTR) continue;
    if (waited < 0) return {Status::systemError, errno};
    if (!aborted && stopRequested()) {
      ::kill(child, SIGKILL);
      aborted = true;
      continue;
    }
    ::usleep(aborted ? 1000 : 50000);
  }
  if (aborted) return {Status::aborted, 0};
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case kConverted:
        return {Status::ok, 0};
      case kUnreadable:
        return {Status::unreadable, 0};
      case kUnwritable:
        return {Status::unwritable, 0};
      default:
        return {Status::stopped, WEXITSTATUS(status)};
    }
  }
  return {Status::stopped, WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1};
}

}  // namespace clipwright::linux_platform
