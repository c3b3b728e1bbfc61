// clipwright-speech-recognizer: the recognizer process the tool starts for
// one model. It loads the model once, then for each decode request forks
// workers from the loaded decoder (the model's pages stay shared), lets them
// claim the stream's utterances between them, and sends the tool each
// utterance's words in order. The engine may end a process or crash on a
// damaged model or a failed allocation; here that only ends this process or
// a worker, which the tool or this process sees and reports.
//
//   clipwright-speech-recognizer <tool pid> <tag> <acoustic model dir>
//                                <language model> <dictionary>
//                                [<file> <size> <sha256>]...
//
// Each trailing triple is a file of the model as it was installed, checked
// before the model loads.
//
// Descriptor 3 carries requests from the tool, 4 the replies (see frames.h);
// 0, 1 and 2 are /dev/null. Ends when the tool closes its end of the
// requests, and dies with the tool (PR_SET_PDEATHSIG); so do the workers.
#include <poll.h>
#include <signal.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/err.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>

#include "platform/base/fd_io.h"
#include "platform/base/own_stack.h"
#include "platform/linux/decoded_audio.h"
#include "platform/linux/speech.h"
#include "platform/linux/speech/decoder.h"
#include "platform/linux/speech/frames.h"
#include "platform/linux/speech/recognizer_process.h"

namespace clipwright::linux_platform::speech {
namespace {

constexpr int kRequests = 3;
constexpr int kReplies = 4;
// The exit status of a process the engine gave up in.
constexpr int kEngineGaveUp = 70;

// Where this process (the recognizer, or a worker after the fork) writes.
int out = kReplies;

// Writes the whole of `bytes` or ends the process: a reader that went away
// leaves nothing to do.
void send(const std::string& bytes) {
  if (base::writeAll(out, bytes) != 0) ::_exit(1);
}

// A system error frame built without allocating: memory may be what ran out.
void sendSystemError(int error) {
  char frame[9] = {4, 0, 0, 0, static_cast<char>(frames::Kind::systemError)};
  const auto value = static_cast<std::uint32_t>(error);
  for (int i = 0; i < 4; ++i) frame[5 + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  for (std::size_t done = 0; done < sizeof frame;) {
    const ssize_t n = ::write(out, frame + done, sizeof frame - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// The engine reports a fatal error and then calls exit(). Its caller learns
// from errno whether the system refused (memory, descriptors); the process
// ends here either way, before the engine's exit runs anything.
void onEngineMessage(void*, err_lvl_t level, const char*, ...) {
  if (level != ERR_FATAL) return;
  const int error = errno;
  if (isSystemCause(error)) sendSystemError(error);
  ::_exit(kEngineGaveUp);
}

// The process dies with its parent; false when the parent is already gone.
bool dieWithParent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  return ::getppid() == parent;
}

#ifdef CLIPWRIGHT_TEST_HOOKS
// Test builds only: after its first result a worker kills itself ("1") or
// sends bytes that are no frame ("garbage").
void workerHookAfterFirstResult() {
  const char* hook = std::getenv("CLIPWRIGHT_SPEECH_TEST_WORKER_DIES");
  if (hook == nullptr) return;
  if (std::strcmp(hook, "1") == 0) ::raise(SIGKILL);
  if (std::strcmp(hook, "garbage") == 0) send(std::string("\xff\xff\xff\xff\x03garbage", 12));
}
#endif

[[noreturn]] void runWorker(Decoder& decoder, int pipe, const std::string& path,
                            ProbedLength length, std::atomic<std::uint64_t>& nextUnclaimed,
                            pid_t recognizer) {
  if (!dieWithParent(recognizer)) ::_exit(1);
  // Nothing but /dev/null on 0..2 and the worker's own pipe on 3.
  if (::dup2(pipe, 3) != 3) ::_exit(1);
  ::close_range(4, ~0u, 0);
  out = 3;
  std::uint64_t utterances = 1;
  try {
    std::unique_ptr<DecodedAudioFile> audio = openAudioFile(path, length);
    bool first = true;
    const std::int64_t samples = decoder.decodeClaiming(
        [&](std::int16_t* to, std::size_t capacity) { return audio->read16kMono(to, capacity); },
        nextUnclaimed,
        [&](std::uint64_t index, std::vector<RecognizedWord> words) {
          frames::Writer frame(frames::Kind::result);
          send(frame.u64(index).words(words).bytes());
#ifdef CLIPWRIGHT_TEST_HOOKS
          if (first) workerHookAfterFirstResult();
#endif
          first = false;
        },
        utterances);
    frames::Writer frame(frames::Kind::end);
    send(frame.i64(samples).u64(utterances).bytes());
  } catch (const Error& error) {
    frames::Writer frame(frames::Kind::failed);
    send(frame.u64(utterances - 1)
             .str(error.domain())
             .i64(error.code())
             .str(error.localizedDescription())
             .bytes());
  } catch (const std::bad_alloc&) {
    sendSystemError(ENOMEM);
  } catch (...) {
    ::_exit(kEngineGaveUp);
  }
  ::_exit(0);
}

struct Worker {
  pid_t pid;
  int pipe;
  frames::Splitter frames;
  bool reported = false;  // sent its end or its failure
  bool open = true;
};

std::string stopped(int status) {
  return "the recognizer stopped (" + describeStatus(status) + ")";
}

// Runs one pass over `path` with `count` workers and replies with its
// results in order and then its end or its failure.
class Pass {
public:
  Pass(Decoder& decoder, std::string tag, std::string path, ProbedLength length,
       std::uint32_t count)
      : decoder_(decoder),
        tag_(std::move(tag)),
        path_(std::move(path)),
        length_(length),
        count_(count) {}

  void run() {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return fail(systemMessage(errno));
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
    auto* next = new (shared) std::atomic<std::uint64_t>(0);
    const pid_t self = ::getpid();
    for (std::uint32_t i = 0; i < count_ && !failed_; ++i) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail(systemMessage(errno));
        break;
      }
      const pid_t pid = ::fork();
      if (pid == 0) runWorker(decoder_, fds[1], path_, length_, *next, self);
      ::close(fds[1]);
      if (pid < 0) {
        ::close(fds[0]);
        fail(systemMessage(errno));
        break;
      }
      workers_.push_back(Worker{pid, fds[0], {}, false, true});
    }
    while (!failed_ && !finished()) {
      collect();
      deliver();
    }
    stopWorkers();
    ::munmap(shared, sizeof(std::atomic<std::uint64_t>));
    if (!failed_) {
      frames::Writer frame(frames::Kind::end);
      send(frame.i64(samples_).u64(*utterances_).bytes());
    }
  }

private:
  std::string systemMessage(int error) {
    return error == ENOMEM ? "the recognizer ran out of memory" : clipwright::systemMessage(error);
  }
  void fail(const std::string& cause) {
    failWith(kSpeechDomain, kRecognizerFailed,
             "cannot recognize speech with the " + tag_ + " model: " + cause);
  }
  void failWith(const std::string& domain, std::int64_t code, const std::string& message) {
    if (failed_) return;
    failed_ = true;
    frames::Writer frame(frames::Kind::failed);
    send(frame.u64(next_).str(domain).i64(code).str(message).bytes());
  }

  bool finished() const {
    if (!utterances_ || next_ < *utterances_) return false;
    for (const Worker& w : workers_)
      if (!w.reported) return false;
    return true;
  }

  // Waits for the next bytes from any worker, or for the tool to go away.
  void collect() {
    std::vector<pollfd> fds{{kRequests, POLLIN, 0}};
    for (const Worker& w : workers_) fds.push_back({w.open ? w.pipe : -1, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno != EINTR) fail(systemMessage(errno));
      return;
    }
    if (fds[0].revents != 0) {
      // The tool sends nothing during a pass: it has gone.
      stopWorkers();
      ::_exit(0);
    }
    for (std::size_t i = 0; i < workers_.size() && !failed_; ++i) {
      if (fds[i + 1].revents == 0) continue;
      Worker& w = workers_[i];
      char buffer[65536];
      const ssize_t n = ::read(w.pipe, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        w.open = false;
        if (!w.reported || !w.frames.empty()) return reap(w);
        continue;
      }
      w.frames.append(buffer, static_cast<std::size_t>(n));
      bool garbage = false;
      while (std::optional<frames::Frame> frame = w.frames.next(garbage))
        if (!take(w, *frame)) return fail("a recognizer worker sent an unreadable reply");
      if (garbage) return fail("a recognizer worker sent an unreadable reply");
    }
  }

  // A worker that ended without its last word: how it ended.
  void reap(Worker& w) {
    int status = 0;
    while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    w.pid = -1;
    fail(stopped(status));
  }

  bool take(Worker& w, const frames::Frame& frame) {
    frames::Reader in(frame.payload);
    switch (frame.kind) {
      case frames::Kind::result: {
        std::uint64_t index = 0;
        std::vector<RecognizedWord> words;
        if (!in.u64(index) || !in.words(words) || !in.done() || index < next_ ||
            results_.contains(index) || (utterances_ && index >= *utterances_))
          return false;
        results_.emplace(index, std::move(words));
        return true;
      }
      case frames::Kind::end: {
        std::int64_t samples = 0;
        std::uint64_t utterances = 0;
        if (!in.i64(samples) || !in.u64(utterances) || !in.done() || w.reported) return false;
        if (utterances_ && (*utterances_ != utterances || samples_ != samples)) return false;
        utterances_ = utterances;
        samples_ = samples;
        w.reported = true;
        return true;
      }
      case frames::Kind::failed: {
        Failure failure;
        if (!in.u64(failure.index) || !in.str(failure.domain) || !in.i64(failure.code) ||
            !in.str(failure.message) || !in.done() || w.reported)
          return false;
        w.reported = true;
        if (!failure_ || failure.index < failure_->index) failure_ = std::move(failure);
        return true;
      }
      case frames::Kind::systemError: {
        std::int32_t error = 0;
        if (!in.i32(error) || !in.done()) return false;
        w.reported = true;
        fail(systemMessage(error));
        return true;
      }
      default:
        return false;
    }
  }

  // Sends the results that are due, in order; a failure once every result
  // before it is out.
  void deliver() {
    while (!failed_) {
      if (failure_ && next_ >= failure_->index)
        return failWith(failure_->domain, failure_->code, failure_->message);
      auto found = results_.find(next_);
      if (found == results_.end()) break;
      if (!found->second.empty()) {
        frames::Writer frame(frames::Kind::result);
        send(frame.u64(next_).words(found->second).bytes());
      }
      results_.erase(found);
      ++next_;
    }
    // Every worker reported and the failure's utterance was never reached.
    if (failure_ && !failed_) {
      bool all = true;
      for (const Worker& w : workers_) all = all && w.reported;
      if (all) failWith(failure_->domain, failure_->code, failure_->message);
    }
  }

  // Kills the workers still running and reaps all of them.
  void stopWorkers() {
    for (Worker& w : workers_)
      if (w.pid > 0 && (failed_ || !w.reported)) ::kill(w.pid, SIGKILL);
    for (Worker& w : workers_) {
      if (w.pid > 0)
        while (::waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      w.pid = -1;
      if (w.pipe >= 0) ::close(w.pipe);
      w.pipe = -1;
    }
  }

  struct Failure {
    std::uint64_t index = 0;
    std::string domain;
    std::int64_t code = 0;
    std::string message;
  };

  Decoder& decoder_;
  std::string tag_;
  std::string path_;
  ProbedLength length_;
  std::uint32_t count_;
  std::vector<Worker> workers_;
  std::map<std::uint64_t, std::vector<RecognizedWord>> results_;
  std::uint64_t next_ = 0;
  std::optional<std::uint64_t> utterances_;
  std::int64_t samples_ = 0;
  std::optional<Failure> failure_;
  bool failed_ = false;
};

int run(int argc, char** argv) {
  if (argc < 6 || (argc - 6) % 3 != 0) return 2;
  const pid_t tool = static_cast<pid_t>(std::atoll(argv[1]));
  if (!dieWithParent(tool)) return 1;
  ::close_range(kReplies + 1, ~0u, 0);
  ::signal(SIGPIPE, SIG_IGN);
  // A signal sent to the whole process group (Ctrl-C) is the tool's to
  // answer: it ends the run with one event and takes this process and its
  // workers with it. Dying of it first would make the run report a failed
  // recognizer instead.
  for (int ended : {SIGINT, SIGTERM, SIGHUP}) ::signal(ended, SIG_IGN);
  silenceLibraryLogging();
  err_set_callback(onEngineMessage, nullptr);

  // The engine's allocator ends the process when an allocation fails; it
  // jumps back here instead (in this process and in every worker forked
  // from it), so that the tool hears that memory ran out.
  static std::jmp_buf allocationFailed;
  if (setjmp(allocationFailed) != 0) {
    sendSystemError(ENOMEM);
    ::_exit(kEngineGaveUp);
  }
  ckd_set_jump(&allocationFailed, 0);

  InstalledModel model{argv[2], argv[3], argv[4], argv[5]};
  for (int i = 6; i + 2 < argc; i += 3)
    model.digests.push_back(
        ModelFileDigest{argv[i], std::strtoull(argv[i + 1], nullptr, 10), argv[i + 2]});
  std::unique_ptr<Decoder> decoder;
  try {
    decoder = Decoder::load(model);
  } catch (const Error& error) {
    frames::Writer frame(frames::Kind::loadFailed);
    send(frame.str(error.localizedDescription()).bytes());
    return 0;
  } catch (const std::bad_alloc&) {
    sendSystemError(ENOMEM);
    return kEngineGaveUp;
  }
  {
    frames::Writer frame(frames::Kind::loaded);
    send(frame.i32(decoder->frameRate()).u8(decoder->canReplay() ? 1 : 0).bytes());
  }

  frames::Splitter requests;
  for (;;) {
    char buffer[4096];
    const ssize_t n = ::read(kRequests, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // the tool is done with this model
    requests.append(buffer, static_cast<std::size_t>(n));
    bool garbage = false;
    while (std::optional<frames::Frame> frame = requests.next(garbage)) {
      frames::Reader in(frame->payload);
      std::string path;
      std::uint32_t workers = 0;
      ProbedLength length;
      if (frame->kind != frames::Kind::decode || !in.str(path) || !in.u32(workers) ||
          !in.i64(length.frames) || !in.f64(length.sampleRate) || !in.done() || workers == 0)
        return 2;
      if (!decoder->canReplay()) workers = 1;
      Pass(*decoder, model.tag, path, length, workers).run();
    }
    if (garbage) return 2;
  }
}

}  // namespace
}  // namespace clipwright::linux_platform::speech

int main(int argc, char** argv) {
  // Ends with _exit: nothing of the engine's runs at exit. The work runs on a
  // stack of 8 MiB, what the main thread usually has, whatever RLIMIT_STACK
  // says; on the main thread still, since the process forks its workers.
  clipwright::base::exitFromOwnStack(8u << 20, clipwright::linux_platform::speech::run, argc, argv);
}
