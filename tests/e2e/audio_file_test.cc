// The run's audio file through the built tool: opened once, probed once in
// a process of its own while the tool keeps answering signals, and read by
// every worker through that one open file, whatever happens to its path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/private_data.h"
#include "tests/support/run_binary.h"
#include "tests/support/speech_files.h"

namespace clipwright::testing {
namespace {

namespace fs = std::filesystem;

const std::string kDataDir = CLIPWRIGHT_SPEECH_TEST_DATA;

bool isFinal(const Line& line) {
  return line.text.rfind("{\"locale\":", 0) == 0 || line.text.rfind("{\"error\":", 0) == 0;
}

// The one final event of a run, which must end the stream.
std::string finalEvent(const RunResult& run) {
  std::size_t finals = 0;
  for (const Line& line : run.lines) finals += isFinal(line) ? 1 : 0;
  EXPECT_EQ(finals, 1u) << run.out;
  EXPECT_EQ(run.err, "");
  if (run.lines.empty() || !isFinal(run.lines.back())) {
    ADD_FAILURE() << "the stream does not end in a final event:\n" << run.out;
    return "";
  }
  return run.lines.back().text;
}

void make(const std::vector<std::string>& argv) {
  const RunResult made = runBinary(argv);
  ASSERT_EQ(made.exitStatus, 0) << made.err;
}

class AudioFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access((kDataDir + "/fileids").c_str(), R_OK) != 0)
      GTEST_SKIP() << "needs pocketsphinx-testdata";
  }

  std::string path(const std::string& name) const { return data_.root() + "/" + name; }

  // Five windows of speech: the workers are still reading when a test
  // changes the file under them.
  std::string speech() const { return fiveWindows(data_.root()); }

  RunResult run(const std::vector<std::string>& args, RunOptions options = {}) const {
    options.timeout = std::chrono::seconds(300);  // the machine may be busy
    return runBuiltTool(args, data_, std::move(options));
  }

  const PrivateData data_;
};

// Once recognition has started, the path may be renamed over, deleted or
// replaced by a FIFO: the run reads the file it opened and reports that
// file's words.
TEST_F(AudioFileTest, APathChangedAfterTheStartChangesNothing) {
  const std::string original = speech();
  const std::string silence = path("silence.wav");
  make({"/usr/bin/sox", "-n", "-r", "16000", "-c", "1", "-b", "16", silence, "trim", "0", "50"});
  const std::string expected = finalEvent(run({original, "en-US"}));
  ASSERT_EQ(expected.rfind("{\"locale\":\"en-US\",\"words\":[{", 0), 0u) << expected;

  struct Row {
    const char* name;
    std::function<void(const std::string& file)> change;
  };
  const Row rows[] = {
      {"renamed over by silence",
       [&](const std::string& file) {
         const std::string copy = file + ".new";
         fs::copy_file(silence, copy);
         fs::rename(copy, file);
       }},
      {"deleted", [](const std::string& file) { fs::remove(file); }},
      {"replaced by a FIFO",
       [](const std::string& file) {
         fs::remove(file);
         ::mkfifo(file.c_str(), 0600);
       }},
  };
  std::vector<RunResult> runs(std::size(rows));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(rows); ++i)
    threads.emplace_back([&, i] {
      const std::string file = path("changed-" + std::to_string(i) + ".wav");
      fs::copy_file(original, file);
      RunOptions options;
      options.signal = 0;  // the callback is the action
      options.signalWhen = [&, file](const std::string& line) {
        if (line != "{\"progress\":0}") return false;
        rows[i].change(file);
        return true;
      };
      runs[i] = run({file, "en-US"}, options);
    });
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    ASSERT_TRUE(runs[i].signalledAt) << runs[i].out;
    EXPECT_EQ(finalEvent(runs[i]), expected);
    EXPECT_EQ(runs[i].exitStatus, 0);
  }
}

// A file cut short in place while it is read gives the words up to the cut
// or one error, never a crash or a hang.
TEST_F(AudioFileTest, AFileTruncatedInPlaceEndsInOneFinalEvent) {
  for (const double fraction : {0.5, 0.0}) {
    SCOPED_TRACE("cut to " + std::to_string(fraction));
    const std::string file = path("cut.wav");
    fs::remove(file);
    fs::copy_file(speech(), file);
    const auto size = fs::file_size(file);
    RunOptions options;
    options.signal = 0;
    options.signalWhen = [&](const std::string& line) {
      if (line != "{\"progress\":0}") return false;
      fs::resize_file(file, static_cast<std::uintmax_t>(static_cast<double>(size) * fraction));
      return true;
    };
    const RunResult r = run({file, "en-US"}, options);
    ASSERT_TRUE(r.signalledAt) << r.out;
    const std::string last = finalEvent(r);
    EXPECT_EQ(r.exitStatus, last.rfind("{\"error\":", 0) == 0 ? 1 : 0) << r.out;
  }
}

// Finding an MP3's length means decoding all of it; a signal meanwhile ends
// the run at once with the interruption, before recognition is announced.
TEST_F(AudioFileTest, ASignalDuringALongProbeEndsTheRunBeforeRecognitionStarts) {
  // An hour of MP3 as hosts hand it over (44.1 kHz stereo, 128 kb/s): a
  // minute encoded once, its frames repeated.
  const std::string minute = path("minute.mp3");
  make({"/usr/bin/ffmpeg",
        "-nostdin",
        "-loglevel",
        "error",
        "-stream_loop",
        "2",
        "-i",
        speech(),
        "-ar",
        "44100",
        "-ac",
        "2",
        "-b:a",
        "128k",
        "-t",
        "60",
        "-write_xing",
        "0",
        "-id3v2_version",
        "0",
        minute});
  const std::string hour = path("hour.mp3");
  {
    std::ifstream in(minute, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(hour, std::ios::binary);
    for (int i = 0; i < 60; ++i) out << bytes;
  }
  RunOptions options;
  options.signal = SIGTERM;
  options.signalAfter = std::chrono::milliseconds(500);
  const RunResult r = run({hour, "en-US"}, options);
  EXPECT_EQ(r.out, "{\"error\":\"interrupted by SIGTERM\"}\n");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "");
}

#if CLIPWRIGHT_TEST_HOOKS
// A path as the tool writes it inside a JSON string.
std::string escapedPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/' || c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// FFmpeg parses hostile input in the probe's process: when that process
// dies, the run ends in one error event naming the file.
TEST_F(AudioFileTest, AProbeThatDiesIsOneErrorEvent) {
  const std::string file = speech();
  RunOptions options;
  options.env["CLIPWRIGHT_SPEECH_TEST_PROBE_DIES"] = "1";
  const RunResult r = run({file, "en-US"}, options);
  EXPECT_EQ(finalEvent(r), "{\"error\":\"cannot open audio file \\\"" + escapedPath(file) +
                               "\\\": the audio probe stopped (Segmentation fault)\"}");
  EXPECT_EQ(r.exitStatus, 1);
}

// Every pass reads the file the first one opened, with its probed length.
TEST_F(AudioFileTest, SeveralPassesProbeTheFileOnce) {
  const std::string log = path("probes.log");
  RunOptions options;
  options.env["CLIPWRIGHT_SPEECH_TEST_PROBE_LOG"] = log;
  const RunResult r = run({speech(), "en-US", "en_US", "en"}, options);
  EXPECT_EQ(finalEvent(r).rfind("{\"locale\":\"en-US\",\"words\":[{", 0), 0u) << r.out;
  std::ifstream in(log);
  const std::string probes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(probes, "probe\n");
}
#endif

}  // namespace
}  // namespace clipwright::testing
