// Runs that share the machine, through the built tool: one budget of worker
// slots for every run of the user, workers that join a pass as slots free
// up, passes that run ahead of the one being reported, and a budget that
// cannot be used changing nothing. Worker counts are read from /proc while
// the runs go on; the words are compared byte for byte with one-worker runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/private_data.h"
#include "tests/support/processes.h"
#include "tests/support/run_binary.h"
#include "tests/support/speech_files.h"

namespace clipwright::testing {
namespace {

namespace fs = std::filesystem;

const std::string kClip = speechClip("0870");  // 7 s: one window
const std::string kRecognizer = "clipwright-speech-recognizer";

using Env = std::map<std::string, std::optional<std::string>>;

// --- Counting workers -------------------------------------------------------------

bool isRecognizer(const ProcessEntry& p) {
  return !p.argv.empty() && p.argv[0].ends_with(kRecognizer) &&
         (p.argv.size() < 2 || p.argv[1] != "probe");
}

struct Census {
  int workers = 0;
  int passes = 0;  // recognizers with at least one worker
  std::vector<pid_t> workerPids;
};

// The workers of the runs whose environment holds `mark`: processes forked
// by a recognizer.
Census census(const std::string& mark) {
  std::map<pid_t, ProcessEntry> marked;
  for (ProcessEntry& p : liveProcesses())
    if (p.has("CLIPWRIGHT_TEST_MARK=" + mark)) marked.emplace(p.pid, std::move(p));
  std::set<pid_t> recognizers;
  Census c;
  for (const auto& [pid, p] : marked) {
    const auto parent = marked.find(p.parent);
    if (isRecognizer(p) && parent != marked.end() && isRecognizer(parent->second)) {
      recognizers.insert(p.parent);
      c.workerPids.push_back(pid);
    }
  }
  c.workers = static_cast<int>(c.workerPids.size());
  c.passes = static_cast<int>(recognizers.size());
  return c;
}

// Samples the census of `mark` until stopped: the most workers seen, the
// most by which they ever exceeded the budget's rule, and every worker seen.
class Sampler {
public:
  Sampler(std::string mark, int slots) : mark_(std::move(mark)), slots_(slots) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const Census c = census(mark_);
        {
          std::lock_guard lock(mutex_);
          last_ = c;
          most_ = std::max(most_, c.workers);
          seen_.insert(c.workerPids.begin(), c.workerPids.end());
          excess_ = std::max(excess_, c.workers - std::max(slots_, c.passes));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~Sampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }
  int excess() {
    std::lock_guard lock(mutex_);
    return excess_;
  }
  std::size_t everSeen() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // Waits until `ready` holds of a census; false after a minute.
  bool waitFor(const std::function<bool(const Census&)>& ready) {
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (ready(last_)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

private:
  std::string mark_;
  int slots_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Census last_;
  int most_ = 0, excess_ = 0;
  std::set<pid_t> seen_;
  std::thread thread_;
};

// A process of the test's own that holds one slot of the budget under
// `runtime`, as another run's worker would, until it is killed.
class SlotHolder {
public:
  SlotHolder(const std::string& runtime, int slot) {
    const std::string dir = runtime + "/clipwright-speech";
    ::mkdir(dir.c_str(), 0700);
    const std::string file = dir + "/slot-" + std::to_string(slot);
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the holder could not lock " << file;
    ::close(ready[0]);
  }
  ~SlotHolder() { kill(); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

// --- Running the tool -------------------------------------------------------------

std::string newMark() {
  static std::atomic<int> count{0};
  return "budget-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
}

// One CPU as the workers' threads see it (unless `env` says otherwise): each
// worker then takes one slot, not its window's share of the machine's CPUs
// as threads, so the workers counted are the slots taken.
RunResult runTool(const std::vector<std::string>& args, const PrivateData& data, const Env& env,
                  RunOptions options = {}) {
  options.timeout = std::chrono::seconds(300);  // the machine may be busy
  options.env["CLIPWRIGHT_SPEECH_TEST_CPUS"] = "1";
  for (const auto& [k, v] : env) options.env[k] = v;
  return runBuiltTool(args, data, std::move(options));
}

void expectResult(const RunResult& r, const std::string& expectedOut) {
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_EQ(r.out, expectedOut);
}

// What a run of `speech` in en-US with one worker writes: the bytes every
// other run of it must write.
std::string oneWorkerBytes(const std::string& speech, const PrivateData& data) {
  return runTool({speech, "en-US"}, data, {{"CLIPWRIGHT_SPEECH_WORKERS", "1"}}).out;
}

// Five windows of speech, so that workers join, retire and claim between
// them.
std::string longSpeech(const std::string& dir) { return fiveWindows(dir); }

// A run of `speech` with two workers, watched while another run starts: its
// two workers once both run, and whether they all still run later. Each of
// its workers sleeps 3 s before each result, so that it runs long
// enough for the other run, and an extra worker asked to retire does so
// (at its next window) before the run's progress has gone much further.
class WatchedRun {
public:
  WatchedRun(const std::string& speech, const PrivateData& data, Env env) : mark_(newMark()) {
    env["CLIPWRIGHT_TEST_MARK"] = mark_;
    env["CLIPWRIGHT_SPEECH_WORKERS"] = "2";
    env["CLIPWRIGHT_SPEECH_TEST_SLOW_RESULTS"] = "3000";
    RunOptions options;
    options.signal = 0;  // the callback only watches
    options.signalWhen = [this](const std::string& line) {
      if (line.starts_with("{\"progress\":")) progress_ = std::stod(line.substr(12));
      return false;
    };
    thread_ = std::thread([this, speech, &data, env, options] {
      result_ = runTool({speech, "en-US"}, data, env, options);
      done_ = true;
    });
  }
  ~WatchedRun() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits until both workers run, and takes note of them.
  bool bothWorkersRun() {
    for (int i = 0; i < 6000 && !done_; ++i) {
      const Census c = census(mark_);
      if (c.workers == 2) {
        workers_ = c.workerPids;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until the run's progress is `more` above what it is now; false
  // when it ended first.
  bool progressesBy(double more) {
    const double target = progress_ + more;
    while (!done_ && progress_ < target) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !done_;
  }
  bool running() const { return !done_; }
  // Whether every worker noted by bothWorkersRun still runs.
  bool keptItsWorkers() const {
    const Census c = census(mark_);
    for (pid_t pid : workers_)
      if (std::find(c.workerPids.begin(), c.workerPids.end(), pid) == c.workerPids.end())
        return false;
    return !workers_.empty();
  }
  const RunResult& result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

private:
  std::string mark_;
  std::atomic<double> progress_{0};
  std::atomic<bool> done_{false};
  std::vector<pid_t> workers_;
  RunResult result_;
  std::thread thread_;
};

class BudgetTest : public ::testing::Test {
protected:
  void SetUp() override {
#if !CLIPWRIGHT_TEST_HOOKS
    GTEST_SKIP() << "the recognizer was built without its test hooks";
#endif
    if (::access(kClip.c_str(), R_OK) != 0) GTEST_SKIP() << "needs pocketsphinx-testdata";
  }
};

// --- Tests ------------------------------------------------------------------------

// Two runs on a budget of two slots: the first takes both, the second's one
// worker waits until the first gives one back, and at no moment do more
// workers run than max(slots, passes running).
TEST_F(BudgetTest, TwoRunsOnTwoSlotsNeverRunMoreWorkersThanTheRuleAllows) {
  const PrivateData data;
  const std::string speech = longSpeech(data.root());
  const std::string expected = oneWorkerBytes(speech, data);
  const std::string mark = newMark();
  // The second run waits for the first's extra to retire however long its
  // window takes: the product's patience would let a slow machine run one
  // worker more meanwhile. Each result comes a second late, so that the
  // first run still has windows to claim once the second has loaded.
  const Env env = {{"CLIPWRIGHT_SPEECH_WORKERS", "4"},
                   {"CLIPWRIGHT_SPEECH_TEST_SLOTS", "2"},
                   {"CLIPWRIGHT_SPEECH_TEST_PATIENCE_MS", "600000"},
                   {"CLIPWRIGHT_SPEECH_TEST_SLOW_RESULTS", "1000"},
                   {"CLIPWRIGHT_TEST_MARK", mark}};
  Sampler sampler(mark, 2);
  RunResult first, second;
  std::thread a([&] { first = runTool({speech, "en-US"}, data, env); });
  ASSERT_TRUE(sampler.waitFor([](const Census& c) { return c.workers >= 2; }))
      << "the first run never had two workers";
  std::thread b([&] { second = runTool({speech, "en-US"}, data, env); });
  ASSERT_TRUE(sampler.waitFor([](const Census& c) { return c.passes == 2; }))
      << "the second run never got a worker while the first ran";
  a.join();
  b.join();
  sampler.stop();
  EXPECT_EQ(sampler.excess(), 0) << "more workers than max(slots, passes running)";
  EXPECT_EQ(sampler.most(), 2);
  expectResult(first, expected);
  expectResult(second, expected);
}

// A run killed mid-pass takes no slot with it: the kernel drops its locks,
// and the other run's next fork gets the slot.
TEST_F(BudgetTest, ASlotHolderKilledMidPassFreesItsSlot) {
  const PrivateData data;
  const std::string speech = longSpeech(data.root());
  const std::string expected = oneWorkerBytes(speech, data);
  const std::string mark = newMark();
  SlotHolder one(data.runtimeDir(), 0), other(data.runtimeDir(), 1);
  Sampler sampler(mark, 2);
  RunResult run;
  std::thread t([&] {
    run = runTool({speech, "en-US"}, data,
                  {{"CLIPWRIGHT_SPEECH_WORKERS", "2"},
                   {"CLIPWRIGHT_SPEECH_TEST_SLOTS", "2"},
                   {"CLIPWRIGHT_SPEECH_TEST_SLOW_RESULTS", "1500"},
                   {"CLIPWRIGHT_TEST_MARK", mark}});
  });
  // Every slot is held and no pass has workers to give back: the run's one
  // worker starts without a slot, and no second one follows. Its results
  // come late, so that windows are left to claim once the slots are free.
  ASSERT_TRUE(sampler.waitFor([](const Census& c) { return c.workers == 1; }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(sampler.most(), 1);
  one.kill();  // SIGKILL
  other.kill();
  EXPECT_TRUE(sampler.waitFor([](const Census& c) { return c.workers == 2; }))
      << "no worker joined once the slots were free";
  t.join();
  expectResult(run, expected);
}

// A pass that starts with one slot and gets three more part-way through
// gives the bytes of a one-worker run: late workers read from the start and
// claim the windows nobody has claimed yet.
TEST_F(BudgetTest, WorkersThatJoinLateGiveTheSameBytes) {
  const PrivateData data;
  const std::string speech = longSpeech(data.root());
  const std::string expected = oneWorkerBytes(speech, data);
  const std::string mark = newMark();
  std::vector<std::unique_ptr<SlotHolder>> holders;
  for (int slot = 0; slot < 3; ++slot)
    holders.push_back(std::make_unique<SlotHolder>(data.runtimeDir(), slot));
  Sampler sampler(mark, 4);
  RunOptions options;
  options.signal = 0;  // the callback is the action
  options.signalWhen = [&](const std::string& line) {
    if (line.rfind("{\"progress\":", 0) != 0 || line == "{\"progress\":0}") return false;
    holders.clear();
    return true;
  };
  const RunResult run = runTool({speech, "en-US"}, data,
                                {{"CLIPWRIGHT_SPEECH_WORKERS", "4"},
                                 {"CLIPWRIGHT_SPEECH_TEST_SLOTS", "4"},
                                 {"CLIPWRIGHT_SPEECH_TEST_SLOW_RESULTS", "1000"},
                                 {"CLIPWRIGHT_TEST_MARK", mark}},
                                options);
  sampler.stop();
  ASSERT_TRUE(run.signalledAt) << run.out;
  EXPECT_GE(sampler.most(), 2) << "no worker joined";
  expectResult(run, expected);
}

// Once a worker has read the whole stream, every window is claimed: the
// pass starts no worker more, though one of its two has not said its last
// word (the extra sleeps before it). A worker started then would only read
// the whole stream again. Once every result is in, the pass ends without the
// extra's last word: it sleeps far beyond the run's timeout.
TEST_F(BudgetTest, APassWhoseStreamIsReadStartsNoMoreWorkersAndWaitsForNone) {
  const PrivateData data;
  const std::string speech = longSpeech(data.root());
  const std::string expected = oneWorkerBytes(speech, data);
  const std::string mark = newMark();
  Sampler sampler(mark, 2);
  const RunResult run = runTool({speech, "en-US"}, data,
                                {{"CLIPWRIGHT_SPEECH_WORKERS", "2"},
                                 {"CLIPWRIGHT_SPEECH_TEST_SLOTS", "2"},
                                 {"CLIPWRIGHT_SPEECH_TEST_SLOW_EXTRAS", "3600000"},
                                 {"CLIPWRIGHT_TEST_MARK", mark}});
  sampler.stop();
  EXPECT_LE(sampler.everSeen(), 2u) << "a worker started after the stream was read";
  expectResult(run, expected);
}

// Two locales of the model: the second pass is decoded from the first's
// windows, its workers ahead of the pass being reported, and the stream is
// byte for byte the one-worker stream, also when the first pass's results
// come late. When the first pass fails, the stream ends in its error.
TEST_F(BudgetTest, PassesThatOverlapGiveTheEventsOfPassesInTurn) {
  const PrivateData data;
  const std::vector<std::string> args = {kClip, "en-US", "de-DE"};
  const std::string expected = runTool(args, data, {{"CLIPWRIGHT_SPEECH_WORKERS", "1"}}).out;
  ASSERT_NE(expected.find("{\"locale\":\"en-US\",\"words\":[{"), std::string::npos) << expected;
  {
    SCOPED_TRACE("overlapping");
    expectResult(runTool(args, data, {{"CLIPWRIGHT_SPEECH_TEST_SLOTS", "8"}}), expected);
  }
  {
    SCOPED_TRACE("the first pass's results come late");
    expectResult(runTool(args, data,
                         {{"CLIPWRIGHT_SPEECH_TEST_SLOTS", "8"},
                          {"CLIPWRIGHT_SPEECH_TEST_HOOK_TAG", "en-US"},
                          {"CLIPWRIGHT_SPEECH_TEST_SLOW_RESULTS", "300"}}),
                 expected);
  }
  {
    SCOPED_TRACE("the first pass fails");
    const RunResult r = runTool({kClip, "de-DE", "en-US"}, data,
                                {{"CLIPWRIGHT_SPEECH_TEST_SLOTS", "8"},
                                 {"CLIPWRIGHT_SPEECH_TEST_HOOK_TAG", "de-DE"},
                                 {"CLIPWRIGHT_SPEECH_TEST_WORKER_DIES", "1"}});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back().text,
              "{\"error\":\"cannot recognize speech with the de-DE model: the recognizer "
              "stopped (Killed)\"}");
    for (std::size_t i = 0; i + 1 < r.lines.size(); ++i)
      EXPECT_EQ(r.lines[i].text.rfind("{\"progress\":", 0), 0u) << r.lines[i].text;
  }
}

// A budget that cannot be used changes nothing a host can see: the run
// sizes its workers alone and gives the same words, with no event about it.
TEST_F(BudgetTest, ABudgetThatCannotBeUsedChangesNothing) {
  const PrivateData data;
  const std::string expected = oneWorkerBytes(kClip, data);
  struct Row {
    const char* name;
    // Prepares the run's runtime directory `runtime`; false: the row cannot
    // be made on this machine.
    std::function<bool(const std::string& runtime, Env& env)> prepare;
  };
  const std::string budget = "/clipwright-speech";
  const Row rows[] = {
      {"missing and not creatable",
       [](const std::string& runtime, Env& env) {
         std::ofstream(runtime + "/plain-file") << "x";
         env["XDG_RUNTIME_DIR"] = runtime + "/plain-file";
         return true;
       }},
      {"read-only",
       [](const std::string& runtime, Env&) {
         return ::mount("tmpfs", runtime.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
       }},
      {"owned by someone else",
       [&](const std::string& runtime, Env&) {
         fs::create_directory(runtime + budget);
         return ::chown((runtime + budget).c_str(), 65534, 65534) == 0;
       }},
      {"a link",
       [&](const std::string& runtime, Env&) {
         fs::create_directory(runtime + "/elsewhere");
         fs::permissions(runtime + "/elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(runtime + "/elsewhere", runtime + budget);
         return true;
       }},
      {"open to others",
       [&](const std::string& runtime, Env&) {
         fs::create_directory(runtime + budget);
         fs::permissions(runtime + budget, fs::perms::owner_all | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read |
                                               fs::perms::others_exec);
         return true;
       }},
      {"a slot that is a FIFO",
       [&](const std::string& runtime, Env&) {
         fs::create_directory(runtime + budget);
         fs::permissions(runtime + budget, fs::perms::owner_all);
         return ::mkfifo((runtime + budget + "/slot-0").c_str(), 0600) == 0;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PrivateData own;
    Env env;
    if (!row.prepare(own.runtimeDir(), env)) {
      RecordProperty(std::string("row not made here: ") + row.name, "skipped");
      continue;
    }
    expectResult(runTool({kClip, "en-US"}, own, env), expected);
    ::umount(own.runtimeDir().c_str());
  }
  {
    SCOPED_TRACE("no XDG_RUNTIME_DIR: a directory of the user's own under /tmp");
    expectResult(runTool({kClip, "en-US"}, data, {{"XDG_RUNTIME_DIR", std::nullopt}}), expected);
    struct stat st {};
    const std::string dir = "/tmp/clipwright-speech-" + std::to_string(::geteuid());
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// A budget that turns itself off must do so whole: where flock fails but
// the open-file-description locks work (NFS's emulation refuses an
// exclusive flock on a descriptor opened read-only), a run that kept the
// budget would run its worker without a slot and mark itself waiting for
// all its pass, and every other run would give back its extra workers. A
// /tmp name that another user took first leaves the user a budget in a
// directory of the user's own. Either way the words are the same, the
// running run keeps its workers, and nothing is said about it.
TEST_F(BudgetTest, ABudgetThatTurnsItselfOffOrMovesRetiresNobody) {
  const PrivateData data;
  const std::string speech = longSpeech(data.root());
  const std::string expectedLong = oneWorkerBytes(speech, data);
  const std::string expected = oneWorkerBytes(kClip, data);
  struct Row {
    const char* name;
    // Prepares `runtime` for both runs, with the environment of each;
    // false: the row cannot be made on this machine.
    std::function<bool(const PrivateData& own, Env& first, Env& second)> prepare;
    // What the row leaves behind, checked once both runs have ended.
    std::function<void(const PrivateData& own)> check;
  };
  const Row rows[] = {
      // Both slots are the first run's: a run that waited for one would
      // have it give one back.
      {"flock fails for the second run",
       [](const PrivateData&, Env& first, Env& second) {
         first["CLIPWRIGHT_SPEECH_TEST_SLOTS"] = second["CLIPWRIGHT_SPEECH_TEST_SLOTS"] = "2";
         second["CLIPWRIGHT_SPEECH_TEST_FLOCK_FAILS"] = "1";
         return true;
       },
       nullptr},
      {"the /tmp name is another user's",
       [](const PrivateData& own, Env& first, Env& second) {
         const std::string tmp = own.root() + "/tmp";
         const std::string taken = tmp + "/clipwright-speech-" + std::to_string(::geteuid());
         fs::create_directories(taken);
         fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
         if (::chown(taken.c_str(), 65534, 65534) != 0) return false;
         for (Env* env : {&first, &second}) {
           (*env)["CLIPWRIGHT_SPEECH_TEST_SLOTS"] = "8";
           (*env)["XDG_RUNTIME_DIR"] = std::nullopt;
           (*env)["XDG_CACHE_HOME"] = std::nullopt;
           (*env)["CLIPWRIGHT_SPEECH_TEST_TMP"] = tmp;
         }
         return true;
       },
       [](const PrivateData& own) {
         const std::string dir = own.root() + "/home/.cache/clipwright-speech/budget";
         struct stat st {};
         ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << "no budget in the user's cache";
         EXPECT_TRUE(S_ISDIR(st.st_mode));
         EXPECT_EQ(st.st_uid, ::geteuid());
         EXPECT_EQ(st.st_mode & 0777, 0700u);
         EXPECT_TRUE(fs::exists(dir + "/slot-0"));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PrivateData own;
    Env first, second = {{"CLIPWRIGHT_SPEECH_WORKERS", "1"}};
    if (!row.prepare(own, first, second)) {
      RecordProperty(std::string("row not made here: ") + row.name, "skipped");
      continue;
    }
    WatchedRun running(speech, own, first);
    ASSERT_TRUE(running.bothWorkersRun()) << "the first run never had two workers";
    expectResult(runTool({kClip, "en-US"}, own, second), expected);
    ASSERT_TRUE(running.running()) << "the first run ended before the second: nothing was shown";
    EXPECT_TRUE(running.keptItsWorkers()) << "the first run gave back a worker";
    expectResult(running.result(), expectedLong);
    if (row.check) row.check(own);
  }
}

// A run whose model takes long to load while slots are free takes nobody's
// workers meanwhile: the running run keeps both of its workers while its
// progress goes on by a third of the audio (its extra, asked to retire,
// would have done so at its next window), then both runs give their
// words.
TEST_F(BudgetTest, ALongLoadWhileSlotsAreFreeShrinksNobody) {
  const PrivateData data;
  const std::string speech = longSpeech(data.root());
  const std::string expectedLong = oneWorkerBytes(speech, data);
  const std::string expected = oneWorkerBytes(kClip, data);
  const std::string gate = data.root() + "/loaded";
  WatchedRun running(speech, data, {{"CLIPWRIGHT_SPEECH_TEST_SLOTS", "8"}});
  ASSERT_TRUE(running.bothWorkersRun()) << "the first run never had two workers";
  const std::string mark = newMark();
  RunResult loading;
  std::thread second([&] {
    loading = runTool({kClip, "en-US"}, data,
                      {{"CLIPWRIGHT_SPEECH_TEST_SLOTS", "8"},
                       {"CLIPWRIGHT_SPEECH_WORKERS", "1"},
                       {"CLIPWRIGHT_SPEECH_TEST_LOAD_GATE", gate},
                       {"CLIPWRIGHT_TEST_MARK", mark}});
  });
  // The second run's recognizer is loading, for as long as the gate stays shut.
  bool started = false;
  for (int i = 0; i < 6000 && !started; ++i) {
    for (const ProcessEntry& p : liveProcesses())
      started = started || (p.has("CLIPWRIGHT_TEST_MARK=" + mark) && isRecognizer(p));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(started) << "the second run never started its recognizer";
  EXPECT_TRUE(running.progressesBy(0.3)) << "the first run ended first: nothing was shown";
  EXPECT_TRUE(running.keptItsWorkers()) << "the first run gave back a worker during the load";
  std::ofstream(gate) << "";
  second.join();
  expectResult(loading, expected);
  expectResult(running.result(), expectedLong);
}

}  // namespace
}  // namespace clipwright::testing
