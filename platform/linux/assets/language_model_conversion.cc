#include "platform/linux/assets/language_model_conversion.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/fd_io.h"
#include "platform/linux/speech/engine_logging.h"

namespace clipwright::linux_platform {

namespace {

using namespace conversion_exit;

// Set once the written file is being loaded back: a failure of the engine
// from then on means the file is not the model it should hold.
bool readingBack = false;

int writeFailed(int error) {
  return kWriteFailed + (error > 0 && error <= kMaxWriteError ? error : EIO);
}

// The engine reports a fatal error and then calls exit(); the process ends
// here instead, with a status that says what failed.
void endOnFatalError() {
  const int error = errno;
  if (readingBack) ::_exit(kReadsBackWrong);
  ::_exit(error == ENOMEM ? kOutOfMemory : kTextUnreadable);
}

// A model's binary form as the engine writes it: its length and SHA-256,
// and the errno value of a failed copy to the file.
struct Serialized {
  int error = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Has the engine write `model`'s binary form into a pipe, so that every
// byte passes through here: copied to `to` (when it is a descriptor) with
// each write checked, which the engine's own writer does not do, and
// hashed.
Serialized serialize(ngram_model_t* model, int to) {
  Serialized out;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    out.error = errno;
    return out;
  }
  base::Fd reader(ends[0]), writer(ends[1]);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    out.error = ENOMEM;
    return out;
  }
  std::thread copier([&out, &sha, reader = std::move(reader), to]() mutable {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      std::size_t n = 0;
      const int readError = base::readUpTo(reader.get(), buffer.data(), buffer.size(), n);
      EVP_DigestUpdate(sha.get(), buffer.data(), n);
      out.bytes += n;
      if (to >= 0)
        if ((out.error = base::writeAll(to, std::string_view(buffer.data(), n)))) break;
      if ((out.error = readError) || n < buffer.size()) break;
    }
    // A writer still writing gets EPIPE (SIGPIPE is ignored) and finishes.
    reader.close();
  });
  errno = 0;
  const std::string path = "/dev/fd/" + std::to_string(writer.get());
  const int written = ngram_model_write(model, path.c_str(), NGRAM_BIN);
  const int writeError = errno;
  writer.close();
  copier.join();
  if (written != 0 && !out.error) out.error = writeError ? writeError : EIO;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &length);
  out.sha256.assign(reinterpret_cast<const char*>(digest), length);
  return out;
}

#ifdef CLIPWRIGHT_TEST_HOOKS
// Test builds only: damages the written file before it is loaded back, as
// a disk or a writer that drops bytes would: "cut" keeps its first half,
// "flip" inverts its middle byte.
void damageForTest(const char* path) {
  const char* hook = std::getenv("CLIPWRIGHT_SPEECH_TEST_DAMAGE_CONVERSION");
  struct stat st {};
  if (hook == nullptr || ::stat(path, &st) != 0) return;
  if (std::strcmp(hook, "cut") == 0 && ::truncate(path, st.st_size / 2) != 0) ::_exit(1);
  if (std::strcmp(hook, "flip") == 0) {
    const base::Fd fd(::open(path, O_RDWR | O_CLOEXEC));
    unsigned char byte = 0;
    if (!fd || ::pread(fd.get(), &byte, 1, st.st_size / 2) != 1) ::_exit(1);
    byte = static_cast<unsigned char>(~byte);
    if (::pwrite(fd.get(), &byte, 1, st.st_size / 2) != 1) ::_exit(1);
  }
}
#endif

int convert(const char* arpaPath, const char* binaryPath) {
  logmath_t* logmath = logmath_init(1.0001, 0, 0);
  if (!logmath) return kOutOfMemory;
  ngram_model_t* model = ngram_model_read(nullptr, arpaPath, NGRAM_ARPA, logmath);
  if (!model) return kTextUnreadable;

  base::Fd out(::open(binaryPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out) return writeFailed(errno);
  const Serialized written = serialize(model, out.get());
  if (written.error) return writeFailed(written.error);
  if (const int e = out.close()) return writeFailed(e);
  // The text model's peak memory is not needed to check the result.
  ngram_model_free(model);

#ifdef CLIPWRIGHT_TEST_HOOKS
  damageForTest(binaryPath);
#endif
  // The file must hold every byte written, and the engine must read from it
  // a model whose binary form is the one it was given, byte for byte.
  struct stat st {};
  if (::stat(binaryPath, &st) != 0 || std::uint64_t(st.st_size) != written.bytes)
    return kReadsBackWrong;
  readingBack = true;
  ngram_model_t* loaded = ngram_model_read(nullptr, binaryPath, NGRAM_BIN, logmath);
  if (!loaded) return kReadsBackWrong;
  const Serialized again = serialize(loaded, -1);
  if (again.error || again.bytes != written.bytes || again.sha256 != written.sha256)
    return kReadsBackWrong;
  return kConverted;
  // The process ends next; freeing the model would only cost time.
}

}  // namespace

int runLanguageModelConversion(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], kLanguageModelConversionMode) != 0) return kBadArguments;
  // Of no use once the installer is gone.
  const pid_t installer = static_cast<pid_t>(std::atoll(argv[2]));
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != installer) return kBadArguments;
  // A write over a file size limit fails with EFBIG, and one into the pipe
  // whose reader stopped with EPIPE, instead of killing the process.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  silenceEngineLogging(endOnFatalError);

  // The engine's allocator ends the process when an allocation fails; it
  // jumps back here instead.
  static std::jmp_buf allocationFailed;
  if (setjmp(allocationFailed) != 0) return readingBack ? kReadsBackWrong : kOutOfMemory;
  ckd_set_jump(&allocationFailed, 0);
  try {
    return convert(argv[3], argv[4]);
  } catch (const std::bad_alloc&) {
    return readingBack ? kReadsBackWrong : kOutOfMemory;
  } catch (const std::system_error& e) {  // the copier thread could not start
    return writeFailed(e.code().value());
  }
}

}  // namespace clipwright::linux_platform
