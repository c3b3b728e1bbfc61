// Recognition in worker processes, through the built tool: the same events
// whatever the worker count, the count's environment variable, and every way
// the recognizer can fail (a damaged model, too little memory, a worker that
// dies) ending in one error event with no process left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "platform/linux/assets/json.h"
#include "platform/linux/assets/store.h"
#include "tests/support/private_data.h"
#include "tests/support/processes.h"
#include "tests/support/run_binary.h"

namespace clipwright::testing {
namespace {

namespace fs = std::filesystem;

const std::string kDataDir = CLIPWRIGHT_SPEECH_TEST_DATA;
const std::string kClip = kDataDir + "/sense_and_sensibility_01_austen_64kb-0870.wav";
const std::string kModel = CLIPWRIGHT_DEBIAN_MODEL_DIR;

// --- Processes left behind ----------------------------------------------------

// A mark in the environment of one run, inherited by every process it starts.
std::string newMark() {
  static std::atomic<int> count{0};
  return std::to_string(::getpid()) + "-" + std::to_string(count++);
}

// Live processes (zombies aside) whose environment holds the mark.
std::vector<pid_t> marked(const std::string& mark) {
  std::vector<pid_t> pids;
  for (const ProcessEntry& p : liveProcesses())
    if (p.has("CLIPWRIGHT_TEST_MARK=" + mark)) pids.push_back(p.pid);
  return pids;
}

// Processes may take a moment to go once the tool has gone (a SIGKILL from
// PR_SET_PDEATHSIG is asynchronous); none may stay.
void expectNoneLeft(const std::string& mark) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<pid_t> left = marked(mark);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = marked(mark);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the tool";
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

// --- Running the tool -----------------------------------------------------------

struct ToolRun {
  RunResult result;
  std::size_t errors = 0, results = 0;
  std::string error;  // the last error event's text
};

// Counts the final events of a run; `prefix` goes before the tool (prlimit).
ToolRun runTool(const std::vector<std::string>& args, const PrivateData& data,
                std::map<std::string, std::optional<std::string>> env = {},
                std::vector<std::string> prefix = {}) {
  const std::string mark = newMark();
  RunOptions options;
  options.timeout = std::chrono::seconds(300);  // the machine may be busy
  options.env = data.environment();
  for (auto& [k, v] : env) options.env[k] = v;
  options.env["CLIPWRIGHT_TEST_MARK"] = mark;
  std::vector<std::string> argv = prefix;
  argv.push_back(toolPath());
  argv.insert(argv.end(), args.begin(), args.end());
  ToolRun run{runBinary(argv, options), 0, 0, {}};
  for (const Line& line : run.result.lines) {
    if (line.text.rfind("{\"error\":", 0) == 0) {
      ++run.errors;
      const linux_platform::json::Value event = linux_platform::json::parse(line.text);
      run.error = event.find("error")->string();
    }
    if (line.text.rfind("{\"locale\":", 0) == 0) ++run.results;
  }
  expectNoneLeft(mark);
  return run;
}

void expectOneError(const ToolRun& run) {
  EXPECT_EQ(run.result.exitStatus, 1) << run.result.out;
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.errors, 1u) << run.result.out;
  EXPECT_EQ(run.results, 0u) << run.result.out;
  ASSERT_FALSE(run.result.lines.empty());
  EXPECT_EQ(run.result.lines.back().text.rfind("{\"error\":", 0), 0u)
      << "the error is the last line";
}

std::string concatenation(const std::string& dir) {
  const std::string out = dir + "/librivox.wav";
  std::vector<std::string> argv = {"/usr/bin/sox"};
  std::ifstream ids(kDataDir + "/fileids");
  for (std::string id; std::getline(ids, id);)
    if (!id.empty()) argv.push_back(kDataDir + "/" + id + ".wav");
  argv.push_back(out);
  const RunResult made = runBinary(argv);
  EXPECT_EQ(made.exitStatus, 0) << made.err;
  return out;
}

// --- Tests ------------------------------------------------------------------------

TEST(Workers, OneWorkerAndManyGiveTheSameEventsByteForByte) {
  // Debian's LibriVox clips in one file: 25 s, several utterances, so that
  // three workers each claim some.
  const PrivateData data;
  const std::string file = concatenation(data.root());
  const ToolRun one = runTool({file, "en-US"}, data, {{"CLIPWRIGHT_SPEECH_WORKERS", "1"}});
  ASSERT_EQ(one.result.exitStatus, 0) << one.result.out;
  ASSERT_EQ(one.results, 1u);
  EXPECT_GT(one.result.out.size(), 2000u) << "too few words to show anything";
  for (const char* count : {"3", "5"}) {
    SCOPED_TRACE(std::string(count) + " workers");
    const ToolRun many = runTool({file, "en-US"}, data, {{"CLIPWRIGHT_SPEECH_WORKERS", count}});
    EXPECT_EQ(many.result.err, "");
    EXPECT_EQ(many.result.exitStatus, 0);
    EXPECT_EQ(many.result.out, one.result.out);
  }
}

TEST(Workers, CountFromTheEnvironment) {
  const PrivateData data;
  const ToolRun reference =
      runTool({kClip, "en-US"}, data, {{"CLIPWRIGHT_SPEECH_WORKERS", std::nullopt}});
  ASSERT_EQ(reference.result.exitStatus, 0);
  struct Row {
    const char* value;
    const char* error;  // none: the run succeeds with the reference's events
  };
  const Row rows[] = {
      {"1", nullptr},
      {"4", nullptr},
      {"0", "CLIPWRIGHT_SPEECH_WORKERS must be a whole number from 1 to 64, not \"0\""},
      {"-1", "CLIPWRIGHT_SPEECH_WORKERS must be a whole number from 1 to 64, not \"-1\""},
      {"x", "CLIPWRIGHT_SPEECH_WORKERS must be a whole number from 1 to 64, not \"x\""},
      {"65", "CLIPWRIGHT_SPEECH_WORKERS must be a whole number from 1 to 64, not \"65\""},
      {"", "CLIPWRIGHT_SPEECH_WORKERS must be a whole number from 1 to 64, not \"\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("CLIPWRIGHT_SPEECH_WORKERS=") + row.value);
    const ToolRun run = runTool({kClip, "en-US"}, data, {{"CLIPWRIGHT_SPEECH_WORKERS", row.value}});
    if (row.error) {
      expectOneError(run);
      EXPECT_EQ(run.error, row.error);
    } else {
      EXPECT_EQ(run.result.err, "");
      EXPECT_EQ(run.result.out, reference.result.out);
    }
  }
}

// The model copied into a private store as en-GB, one file damaged per row,
// with a manifest as the installer writes it (the files' digests recorded)
// and with one as older versions wrote it (none recorded).
TEST(Workers, DamagedModelIsOneErrorEvent) {
  if (!fs::is_directory(kModel)) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
  const PrivateData data;
  // One copy of the model; each row's store links to it and replaces the
  // file it damages.
  const std::string pristine = data.root() + "/pristine";
  fs::copy(kModel, pristine, fs::copy_options::recursive);
  linux_platform::CatalogEntry entry;
  entry.tag = "en-GB";
  entry.acousticModel = "en-us";
  entry.languageModel = "en-us.lm.bin";
  entry.dictionary = "cmudict-en-us.dict";
  std::vector<linux_platform::RecordedFile> recorded;
  ASSERT_EQ(linux_platform::engineFiles(entry, pristine, recorded), 0);
  const std::string withDigests = linux_platform::manifestFor(entry, recorded);
  const std::string withoutDigests = linux_platform::manifestFor(entry, {});
  // Two seconds of speech: a damaged model that still loads may decode
  // slowly.
  const std::string clip = data.root() + "/clip.wav";
  ASSERT_EQ(runBinary({"/usr/bin/sox", kClip, clip, "trim", "0", "2"}).exitStatus, 0);

  struct Damage {
    const char* name;
    std::function<std::string(std::string)> apply;
  };
  const Damage damages[] = {
      {"emptied", [](std::string) { return std::string(); }},
      {"cut in half", [](std::string bytes) { return bytes.substr(0, bytes.size() / 2); }},
      {"bytes flipped",
       [](std::string bytes) {
         // A run near the start (headers, counts) and one in the middle.
         for (std::size_t at : {std::size_t{16}, bytes.size() / 2})
           for (std::size_t i = at; i < std::min(bytes.size(), at + 32); ++i) bytes[i] = ~bytes[i];
         return bytes;
       }},
  };
  const char* files[] = {"en-us/mdef",
                         "en-us/means",
                         "en-us/variances",
                         "en-us/sendump",
                         "en-us/transition_matrices",
                         "en-us.lm.bin",
                         "cmudict-en-us.dict"};

  struct Row {
    std::string name;
    std::string damaged;  // the damaged file's path in the row's store
    bool digests;
    ToolRun run;
  };
  std::vector<Row> rows;
  std::mutex mutex;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> nextRow{0};
  struct Work {
    const char* file;
    const Damage* damage;
    bool digests;
  };
  std::vector<Work> work;
  for (bool digests : {true, false})
    for (const char* file : files)
      for (const Damage& damage : damages) work.push_back({file, &damage, digests});
  for (unsigned t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (std::size_t i; (i = nextRow++) < work.size();) {
        const Work& w = work[i];
        const PrivateData row;
        const std::string model = row.store() + "/en-GB";
        fs::create_directories(model + "/en-us");
        for (const auto& e : fs::recursive_directory_iterator(pristine))
          if (e.is_regular_file())
            fs::create_hard_link(e.path(), model + "/" + fs::relative(e.path(), pristine).string());
        std::ifstream in(pristine + "/" + w.file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fs::remove(model + "/" + w.file);
        std::ofstream(model + "/" + w.file, std::ios::binary) << w.damage->apply(bytes);
        std::ofstream(model + "/clipwright-model.json")
            << (w.digests ? withDigests : withoutDigests);
        ToolRun run = runTool({clip, "en-GB"}, row);
        std::lock_guard lock(mutex);
        rows.push_back(Row{
            std::string(w.file) + " " + w.damage->name + (w.digests ? "" : ", no digests recorded"),
            model + "/" + w.file, w.digests, std::move(run)});
      }
    });
  for (std::thread& t : threads) t.join();

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.run.result.err, "");
    EXPECT_EQ(row.run.errors + row.run.results, 1u) << row.run.result.out;
    if (row.digests) {
      // Caught before the engine reads a byte, naming the file.
      expectOneError(row.run);
      EXPECT_EQ(row.run.error.rfind("cannot load the en-GB model from ", 0), 0u) << row.run.error;
      EXPECT_NE(row.run.error.find("\"" + row.damaged + "\" is damaged: "), std::string::npos)
          << row.run.error;
    } else if (row.run.errors == 1) {
      // Without digests only the engine can notice; what it notices ends
      // in one error event, and a damage it does not notice may still give
      // words.
      expectOneError(row.run);
      EXPECT_EQ(row.run.error.rfind("cannot ", 0), 0u) << row.run.error;
      EXPECT_NE(row.run.error.find(" en-GB model"), std::string::npos) << row.run.error;
    } else {
      EXPECT_EQ(row.run.result.exitStatus, 0);
    }
    // A dictionary with no word at all would recognize nothing and still
    // report success: it must be an error even with nothing recorded.
    if (row.name == "cmudict-en-us.dict emptied, no digests recorded")
      EXPECT_NE(row.run.error.find("holds no words"), std::string::npos) << row.run.result.out;
  }
}

TEST(Workers, AddressSpaceTooSmallForTheModelIsOneErrorEvent) {
#if CLIPWRIGHT_SANITIZED
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
  const PrivateData data;
  const ToolRun run = runTool({kClip, "en-US"}, data, {}, {"/usr/bin/prlimit", "--as=300000000"});
  expectOneError(run);
  EXPECT_EQ(run.error, "cannot load the en-US model from \"" + kModel +
                           "/en-us\": the recognizer ran out of memory")
      << run.error;
}

TEST(Workers, FewFreeDescriptorsSaySo) {
  // With a handful of descriptors left (enough for the runtime to start) the
  // tool either succeeds or says that the system ran out of them; never that
  // the model was rejected.
  const PrivateData data;
  for (int limit : {14, 15, 16, 18, 20}) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
    const ToolRun run = runTool({kClip, "en-US"}, data, {},
                                {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit)});
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.errors + run.results, 1u) << run.result.out;
    if (run.errors) {
      EXPECT_EQ(run.result.exitStatus, 1);
      EXPECT_EQ(run.error.find("rejected"), std::string::npos) << run.error;
      EXPECT_NE(run.error.find("Too many open files"), std::string::npos) << run.error;
    }
  }
}

TEST(Workers, WorkerFailingMidPassIsOneErrorEvent) {
#if !CLIPWRIGHT_TEST_HOOKS
  GTEST_SKIP() << "the recognizer was built without its test hooks";
#endif
  const PrivateData data;
  const std::string file = concatenation(data.root());
  struct Row {
    const char* workers;
    const char* hook;  // what each worker does at its first result
    const char* error;
  };
  const Row rows[] = {
      {"1", "1", "cannot recognize speech with the en-US model: the recognizer stopped (Killed)"},
      {"3", "1", "cannot recognize speech with the en-US model: the recognizer stopped (Killed)"},
      {"3", "garbage",
       "cannot recognize speech with the en-US model: a recognizer worker sent an unreadable "
       "reply"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.workers) + " workers, " + row.hook);
    const ToolRun run = runTool({file, "en-US"}, data,
                                {{"CLIPWRIGHT_SPEECH_WORKERS", row.workers},
                                 {"CLIPWRIGHT_SPEECH_TEST_WORKER_DIES", row.hook}});
    expectOneError(run);
    EXPECT_EQ(run.error, row.error);
  }
}

// Decoding fails from the second of the file's utterances on, the second
// only once the third has been claimed: with several workers the third
// fails first, and still the pass ends with the second's failure, as one
// worker's does.
TEST(Workers, TheEarliestFailingUtteranceEndsThePass) {
#if !CLIPWRIGHT_TEST_HOOKS
  GTEST_SKIP() << "the recognizer was built without its test hooks";
#endif
  const PrivateData data;
  const std::string file = concatenation(data.root());
  for (const char* workers : {"1", "3"}) {
    SCOPED_TRACE(std::string(workers) + " workers");
    const ToolRun run = runTool({file, "en-US"}, data,
                                {{"CLIPWRIGHT_SPEECH_WORKERS", workers},
                                 {"CLIPWRIGHT_SPEECH_TEST_DECODE_FAILS_FROM", "1"}});
    expectOneError(run);
    EXPECT_EQ(run.error,
              "cannot recognize speech with the en-US model: utterance 1 failed for the test");
  }
}

TEST(Workers, ToolKilledMidPassLeavesNoProcess) {
  // SIGKILL gives the tool no chance to clean up: the recognizer and its
  // workers must go by themselves.
  const PrivateData data;
  const std::string file = concatenation(data.root());
  const std::string mark = newMark();
  RunOptions options;
  options.env = data.environment();
  options.env["CLIPWRIGHT_SPEECH_WORKERS"] = "3";
  options.env["CLIPWRIGHT_TEST_MARK"] = mark;
  options.killAfterBytes = 40;  // a few progress events in
  const RunResult run = runBinary({toolPath(), file, "en-US"}, options);
  EXPECT_EQ(run.signal, SIGKILL);
  expectNoneLeft(mark);
}

}  // namespace
}  // namespace clipwright::testing
