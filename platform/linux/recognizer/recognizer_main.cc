// clipwright-speech-recognizer: the recognizer process the tool starts for
// one Whisper model. It loads the model once, then for each decode request
// forks workers from the loaded engine (the model's pages stay shared), lets
// them claim the stream's windows between them, and sends the tool each
// window's words in order. A damaged model or a failed allocation may end
// this process or a worker; the tool or this process sees that and reports
// it.
//
//   clipwright-speech-recognizer <tool pid> <tag> <model dir> <stamp file>
//                                [<file> <size> <sha256>]...
//   clipwright-speech-recognizer probe <tool pid> <path>
//
// The first form loads the model in its folder (with where the stamps of
// its files' last hashing are kept, or ""), which serves every locale of
// the run: each decode request names its pass's tag and language. The tag
// on the command line is the one a load's messages name. Each trailing
// triple is a file of the model as it was catalogued, checked before the
// model loads.
//
// Descriptor 3 carries requests from the tool (a socket: each decode request
// brings the audio file's descriptor with it), 4 the replies (see frames.h);
// 0, 1 and 2 are /dev/null. Ends when the tool closes its end of the
// requests, and dies with the tool (PR_SET_PDEATHSIG); so do the workers.
// In probe mode, 3 is the audio file and the one reply is its length.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <optional>
#include <tuple>

#include "platform/base/fd.h"
#include "platform/base/fd_io.h"
#include "platform/base/own_stack.h"
#include "platform/linux/decoded_audio.h"
#include "platform/linux/frames/frames.h"
#include "platform/linux/frames/recognizer_protocol.h"
#include "platform/linux/frames/worker_count.h"
#include "platform/linux/model_inventory.h"
#include "platform/linux/recognizer/engine.h"
#include "platform/linux/recognizer/recognizer_pass.h"
#include "platform/linux/recognizer/replies.h"
#include "platform/linux/recognizer/whisper_engine.h"
#include "platform/linux/recognizer/worker_budget.h"

namespace clipwright::linux_platform::speech {
namespace {

// The user's worker budget, of one slot per CPU online (test builds may
// set another size), of which this process uses as many as it has CPUs.
std::unique_ptr<WorkerBudget> openBudget() {
#ifdef CLIPWRIGHT_TEST_HOOKS
  // A budget of this size, all of it usable, whatever the machine.
  if (const char* size = std::getenv("CLIPWRIGHT_SPEECH_TEST_SLOTS")) {
    const auto slots = static_cast<unsigned>(std::atoi(size));
    return WorkerBudget::open(slots, slots);
  }
#endif
  const WorkerLimits limits = systemWorkerLimits();
  return WorkerBudget::open(onlineCpus(),
                            std::min(limits.cpus, limits.cpuQuota.value_or(limits.cpus)));
}

#ifdef CLIPWRIGHT_TEST_HOOKS
// Test builds only: the model loads once the file named by
// CLIPWRIGHT_SPEECH_TEST_LOAD_GATE exists (a probe probes once the one named
// by CLIPWRIGHT_SPEECH_TEST_PROBE_GATE does), so that a test decides how
// long a load takes and what happens to the model's files meanwhile.
void awaitGateForTest(const char* variable) {
  const char* gate = std::getenv(variable);
  if (gate == nullptr) return;
  while (::access(gate, F_OK) != 0) ::usleep(10 * 1000);
}

// Test builds only: each recognizer that starts and each decode request it
// takes leave a line in the log CLIPWRIGHT_SPEECH_TEST_RECOGNIZER_LOG
// names, so that a test counts the processes a run starts and the passes
// each one served.
void logForTest(const std::string& line) {
  if (const char* log = std::getenv("CLIPWRIGHT_SPEECH_TEST_RECOGNIZER_LOG")) {
    const base::Fd fd(::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    std::ignore = base::writeAll(fd.get(), std::to_string(::getpid()) + " " + line + "\n");
  }
}
#endif

// The model of a recognizer's command line, or none when the line is not
// one: `<tool pid> <tag> <model dir> <stamp file> [triples]`.
std::optional<InstalledModel> modelOfCommandLine(int argc, char** argv) {
  constexpr int kFixed = 5;  // the program, the pid, the tag, the folder, the stamps
  if (argc < kFixed || (argc - kFixed) % 3 != 0) return std::nullopt;
  InstalledModel model;
  model.tag = argv[2];
  model.modelDir = argv[3];
  model.stampFile = argv[4];
  for (int i = kFixed; i + 2 < argc; i += 3)
    model.digests.push_back(
        ModelFileDigest{argv[i], std::strtoull(argv[i + 1], nullptr, 10), argv[i + 2]});
  return model;
}

int run(int argc, char** argv) {
  std::optional<InstalledModel> parsed = modelOfCommandLine(argc, argv);
  if (!parsed) return 2;
  const InstalledModel model = std::move(*parsed);
  const pid_t tool = static_cast<pid_t>(std::atoll(argv[1]));
  if (!dieWithParent(tool)) return 1;
  ::close_range(5, ~0u, 0);
  ::signal(SIGPIPE, SIG_IGN);
  // A signal sent to the whole process group (Ctrl-C) is the tool's to
  // answer: it ends the run with one event and takes this process and its
  // workers with it. Dying of it first would make the run report a failed
  // recognizer instead.
  for (int ended : {SIGINT, SIGTERM, SIGHUP}) ::signal(ended, SIG_IGN);

  // While the model loads, a pass of this run is about to need its first
  // worker. When no slot is free it waits for one already, so that others'
  // extra workers give one back meanwhile; while one is free it waits for
  // nothing, and a long load shrinks nobody.
  const std::unique_ptr<WorkerBudget> budget = openBudget();
  if (budget && !budget->slotFree()) budget->markWaiting(true);
#ifdef CLIPWRIGHT_TEST_HOOKS
  logForTest("load " + model.modelDir);
  awaitGateForTest("CLIPWRIGHT_SPEECH_TEST_LOAD_GATE");
#endif
  std::unique_ptr<Engine> engine;
  try {
    engine = WhisperEngine::load(model);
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
    send(frame.i32(engine->frameRate()).bytes());
  }
  if (budget) budget->markWaiting(false);

  Requests requests;
  for (;;) {
    if (!requests.receive()) return 0;  // the tool is done with this model
    while (std::optional<frames::Frame> frame = requests.next()) {
      frames::Reader in(frame->payload);
      // A promotion sent as its pass ended finds nothing to promote.
      if (frame->kind == frames::Kind::promote && frame->payload.empty()) continue;
      PassRequest pass;
      std::uint8_t current = 0;
      std::string tag, language;
      std::uint32_t laneCount = 0;
      if (frame->kind != frames::Kind::decode || !in.str(pass.path) || !in.u32(pass.limit) ||
          !in.i64(pass.length.frames) || !in.f64(pass.length.sampleRate) || !in.u8(current) ||
          !in.str(tag) || !in.str(language) || !in.u32(laneCount) || pass.limit == 0 ||
          current > 1 || tag.empty() || laneCount > kMaxLanes)
        return 2;
      std::vector<std::pair<std::string, std::string>> lanes(laneCount);  // tag, language
      for (auto& [laneTag, laneLanguage] : lanes)
        if (!in.str(laneTag) || !in.str(laneLanguage) || laneTag.empty()) return 2;
      if (!in.done()) return 2;
      pass.current = current == 1;
      pass.audio = requests.takeDescriptor();
      if (!pass.audio) return 2;
#ifdef CLIPWRIGHT_TEST_HOOKS
      std::string laneNames;
      for (const auto& [laneTag, laneLanguage] : lanes)
        laneNames += " + " + laneTag + " " + laneLanguage;
      logForTest("decode " + tag + " " + language + laneNames);
#endif
      // The pass's language set in the engine before its workers fork; one
      // the model does not know fails this pass alone.
      if (std::optional<Error> refused = engine->startPass(tag, language)) {
        sendFailure(0, *refused);
        continue;
      }
      // Each lane's language is checked the same way: one the model does
      // not know fails that lane's pass alone, at once.
      std::vector<std::string> languages;
      std::vector<std::uint32_t> laneOf;  // the request's lane of each one taken
      for (std::uint32_t lane = 1; lane <= laneCount; ++lane) {
        const auto& [laneTag, laneLanguage] = lanes[lane - 1];
        if (std::optional<Error> refused = engine->startPass(laneTag, laneLanguage)) {
          frames::Writer refusal(frames::Kind::laneRefused);
          send(refusal.u32(lane)
                   .str(refused->domain())
                   .i64(refused->code())
                   .str(refused->localizedDescription())
                   .bytes());
          continue;
        }
        languages.push_back(laneLanguage);
        laneOf.push_back(lane);
      }
      std::ignore = engine->startPass(tag, language);
      engine->startLanes(std::move(languages), [laneOf](std::uint32_t lane, std::uint64_t index,
                                                        std::vector<RecognizedWord> words) {
        frames::Writer result(frames::Kind::laneResult);
        send(result.u32(laneOf.at(lane - 1)).u64(index).words(words).bytes());
      });
      RecognizerPass(*engine, tag, std::move(pass), budget.get(), requests).run();
    }
    if (requests.garbage()) return 2;
  }
}

// probe <tool pid> <path>: the length and rate of the audio file open on
// descriptor 3 (`path` names it in messages), replied on 4 as one `probed`
// frame, or the failure. Decoding hostile input here costs this process at
// worst, never the tool.
int probe(int argc, char** argv) {
  if (argc != 4) return 2;
  if (!dieWithParent(static_cast<pid_t>(std::atoll(argv[2])))) return 1;
  ::close_range(5, ~0u, 0);
  ::signal(SIGPIPE, SIG_IGN);
  for (int ended : {SIGINT, SIGTERM, SIGHUP}) ::signal(ended, SIG_IGN);
#ifdef CLIPWRIGHT_TEST_HOOKS
  // Test builds only: each probe leaves a line in a log, or dies at once.
  if (const char* log = std::getenv("CLIPWRIGHT_SPEECH_TEST_PROBE_LOG")) {
    const base::Fd fd(::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    std::ignore = base::writeAll(fd.get(), "probe\n");
  }
  if (std::getenv("CLIPWRIGHT_SPEECH_TEST_PROBE_DIES")) {
    ::signal(SIGSEGV, SIG_DFL);  // past any sanitizer's handler
    ::raise(SIGSEGV);
  }
  awaitGateForTest("CLIPWRIGHT_SPEECH_TEST_PROBE_GATE");
#endif
  try {
    std::unique_ptr<DecodedAudioFile> audio = openAudioFile(base::Fd(kInputDescriptor), argv[3]);
    frames::Writer frame(frames::Kind::probed);
    send(frame.i64(audio->length()).f64(audio->sampleRate()).bytes());
  } catch (const Error& error) {
    sendFailure(0, error);
  } catch (const std::bad_alloc&) {
    sendSystemError(ENOMEM);
  }
  return 0;
}

}  // namespace

// The mode the tool started this process in: the probe or, by default, a
// model's recognizer.
int dispatch(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "probe") == 0) return probe(argc, argv);
  return run(argc, argv);
}

}  // namespace clipwright::linux_platform::speech

int main(int argc, char** argv) {
  // OpenBLAS starts a thread per CPU as it loads, unless told otherwise
  // before: this process must stay single-threaded to fork its workers, and
  // each worker sets its own count. So the process starts again, once, told.
  if (const char* threads = std::getenv("OPENBLAS_NUM_THREADS");
      threads == nullptr || std::strcmp(threads, "1") != 0) {
    ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
    ::execv("/proc/self/exe", argv);
  }
  // Ends with _exit: nothing runs at exit. The work runs on a stack of
  // 8 MiB, what the main thread usually has, whatever RLIMIT_STACK says; on
  // the main thread still, since the process forks its workers. The threads
  // a worker starts for the network get 8 MiB too (exitFromOwnStack).
  clipwright::base::exitFromOwnStack(8u << 20, clipwright::linux_platform::speech::dispatch, argc,
                                     argv);
}
