// Recognition in worker processes, through the built tool: the same events
// whatever the worker count, the count's environment variable, and every way
// the recognizer can fail (a damaged model, too little memory, a worker that
// dies, a window that fails) ending in one error event with no process left
// behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/linux/assets/json.h"
#include "tests/support/private_data.h"
#include "tests/support/processes.h"
#include "tests/support/run_binary.h"
#include "tests/support/speech_files.h"
#include "tests/support/test_files.h"

namespace clipwright::testing {
namespace {

namespace fs = std::filesystem;

const std::string kClip = speechClip("0870");  // 7 s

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

// --- Tests ------------------------------------------------------------------------

// More workers than windows too: those find nothing left to claim.
TEST(Workers, OneWorkerAndManyGiveTheSameEventsByteForByte) {
  const PrivateData data;
  const std::string file = fiveWindows(data.root());
  const ToolRun one = runTool({file, "en-US"}, data, {{"CLIPWRIGHT_SPEECH_WORKERS", "1"}});
  ASSERT_EQ(one.result.exitStatus, 0) << one.result.out;
  ASSERT_EQ(one.results, 1u);
  const linux_platform::json::Value result =
      linux_platform::json::parse(one.result.lines.back().text);
  EXPECT_GT(result.find("words")->array().size(), 50u) << "too few words to show anything";
  for (const char* count : {"2", "3", "8"}) {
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

// whisper-tiny as a folder of links to the fixture's files, one file
// damaged per row: the run ends in one error event that names the model's
// folder and the file, whoever refuses it (the inventory reads config.json,
// the recognizer checks each file against the catalog's sizes and digests,
// and the library reads the rest), and no process is left.
TEST(Workers, DamagedModelIsOneErrorEvent) {
  const PrivateData data;
  const fs::path tiny = testModelFolder();
  const auto bytesOf = [&](const char* file) { return readAll(tiny / file); };
  const auto flipped = [](std::string bytes, std::size_t at) {
    for (std::size_t i = at; i < std::min(bytes.size(), at + 32); ++i) bytes[i] = ~bytes[i];
    return bytes;
  };
  struct Row {
    const char* name;
    const char* file;
    // The damaged file's bytes; none: the file is removed.
    std::function<std::optional<std::string>()> damaged;
  };
  const Row rows[] = {
      {"weights cut short", "model.safetensors",
       [&] {
         const std::string bytes = bytesOf("model.safetensors");
         return bytes.substr(0, bytes.size() - 4096);
       }},
      {"weights emptied", "model.safetensors", [] { return std::string(); }},
      {"weights with bytes flipped mid-way", "model.safetensors",
       [&] {
         const std::string bytes = bytesOf("model.safetensors");
         return flipped(bytes, bytes.size() / 2);
       }},
      {"weights whose header's shape lies", "model.safetensors",
       [&]() -> std::optional<std::string> {
         std::string bytes = bytesOf("model.safetensors");
         const std::size_t at = bytes.find("\"shape\":[448,384]");
         if (at == std::string::npos) return "the fixture's header has changed";
         return bytes.replace(at, 17, "\"shape\":[384,448]");
       }},
      {"weights missing", "model.safetensors", [] { return std::nullopt; }},
      {"config of another model", "config.json",
       [&]() -> std::optional<std::string> {
         std::string config = bytesOf("config.json");
         const std::size_t at = config.find("\"encoder_layers\": 4");
         if (at == std::string::npos) return "the fixture's config has changed";
         return config.replace(at, 19, "\"encoder_layers\": 6");
       }},
      {"config cut in half", "config.json",
       [&] {
         const std::string config = bytesOf("config.json");
         return config.substr(0, config.size() / 2);
       }},
      {"generation config cut in half", "generation_config.json",
       [&] {
         const std::string config = bytesOf("generation_config.json");
         return config.substr(0, config.size() / 2);
       }},
      {"vocabulary missing", "vocab.json", [] { return std::nullopt; }},
      {"vocabulary with bytes flipped", "vocab.json",
       [&] { return flipped(bytesOf("vocab.json"), 16); }},
      {"special tokens cut short", "added_tokens.json",
       [] { return std::string("{\"<|en|>\": "); }},
  };
  struct Outcome {
    std::string folder;
    ToolRun run;
  };
  std::vector<Outcome> outcomes(std::size(rows));
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
  for (unsigned t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < std::size(rows);) {
        const Row& row = rows[i];
        const PrivateData own;
        const fs::path model = fs::path(own.root()) / "model";
        fs::create_directories(model);
        for (const fs::directory_entry& e : fs::directory_iterator(tiny))
          fs::create_symlink(e.path(), model / e.path().filename());
        fs::remove(model / row.file);
        if (const std::optional<std::string> bytes = row.damaged())
          writeAll(model / row.file, *bytes);
        outcomes[i] = {model.string(), runTool({speechClip("0880"), "en-US"}, own,
                                               {{"CLIPWRIGHT_SPEECH_MODEL", model.string()}})};
      }
    });
  for (std::thread& t : threads) t.join();

  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const ToolRun& run = outcomes[i].run;
    expectOneError(run);
    EXPECT_EQ(run.result.signal, 0);
    EXPECT_NE(run.error.find("\"" + outcomes[i].folder + "\""), std::string::npos) << run.error;
    EXPECT_NE(run.error.find(rows[i].file), std::string::npos) << run.error;
    EXPECT_EQ(run.error.find("the recognizer stopped"), std::string::npos) << run.error;
  }
}

// The model's weights cannot even be mapped: the load fails with the
// system's cause, naming the file.
TEST(Workers, AddressSpaceTooSmallForTheModelIsOneErrorEvent) {
#if CLIPWRIGHT_SANITIZED
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
  const PrivateData data;
  const ToolRun run = runTool({kClip, "en-US"}, data, {}, {"/usr/bin/prlimit", "--as=300000000"});
  expectOneError(run);
  const std::string folder = fs::canonical(testModelFolder()).string();
  EXPECT_EQ(run.error, "cannot load the en-US model from \"" + folder + "\": " + folder +
                           "/model.safetensors: cannot map: Cannot allocate memory")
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
  const std::string file = fiveWindows(data.root());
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

// Decoding fails from the second of the file's windows on, the second only
// once the third has been claimed: with several workers the third fails
// first, and still the pass ends with the second's failure, as one
// worker's does.
TEST(Workers, TheEarliestFailingWindowEndsThePass) {
#if !CLIPWRIGHT_TEST_HOOKS
  GTEST_SKIP() << "the recognizer was built without its test hooks";
#endif
  const PrivateData data;
  const std::string file = fiveWindows(data.root());
  for (const char* workers : {"1", "3"}) {
    SCOPED_TRACE(std::string(workers) + " workers");
    const ToolRun run = runTool({file, "en-US"}, data,
                                {{"CLIPWRIGHT_SPEECH_WORKERS", workers},
                                 {"CLIPWRIGHT_SPEECH_TEST_DECODE_FAILS_FROM", "1"}});
    expectOneError(run);
    EXPECT_EQ(run.error,
              "cannot recognize speech with the en-US model: window 1 failed for the test");
  }
}

TEST(Workers, ToolKilledMidPassLeavesNoProcess) {
  // SIGKILL gives the tool no chance to clean up: the recognizer and its
  // workers must go by themselves.
  const PrivateData data;
  const std::string file = fiveWindows(data.root());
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
