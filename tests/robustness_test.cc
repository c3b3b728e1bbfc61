// The built tool given what a careless or hostile caller might give it:
// files that are not files, audio that stands for far more than it holds,
// signals in the middle of the work, too few descriptors, data directories
// with absurd paths. Whatever comes, a run ends soon with exactly one
// result or error event, status 0 or 1, and nothing on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fd.h"
#include "tests/support/event_schema.h"
#include "tests/support/private_data.h"
#include "tests/support/processes.h"
#include "tests/support/run_binary.h"
#include "tests/support/speech_files.h"

namespace clipwright::testing {
namespace {

namespace fs = std::filesystem;

// A 3-s clip.
const std::string kSpeech = speechClip("0880");

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::string fileBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `text` as a JSON string's content, as the tool escapes it (ASCII only).
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '/') out += '\\';
    out += c;
  }
  return out;
}

class Robustness : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access(kSpeech.c_str(), R_OK) != 0) GTEST_SKIP() << "needs pocketsphinx-testdata";
  }

  std::string path(const std::string& name) const { return data_.root() + "/" + name; }

  // A run with data directories of its own, so that nothing of the
  // machine's store or catalogs takes part; options.env may override them.
  RunResult run(const std::vector<std::string>& args, RunOptions options = {}) const {
    return runBuiltTool(args, data_, std::move(options));
  }

  const PrivateData data_;
};

void shell(const std::string& command) {
  ASSERT_EQ(std::system((command + " </dev/null").c_str()), 0) << command;
}

// Each of these kept a run busy for minutes or for good: a FIFO waits for a
// writer, a device never ends, and a few kilobytes of header or of silence
// stand for hours or days of audio to recognize.
TEST_F(Robustness, AudioThatWouldHangIsRefusedAtOnce) {
  const std::string wav = fileBytes(kSpeech);
  const auto withRate = [&](std::uint32_t rate) {
    std::string bytes = wav;
    for (int i = 0; i < 4; ++i) {
      bytes[24 + i] = static_cast<char>((rate >> (8 * i)) & 0xFF);
      bytes[28 + i] = static_cast<char>(((rate * 2) >> (8 * i)) & 0xFF);
    }
    return bytes;
  };
  struct Row {
    const char* name;
    std::string file;
    std::function<void(const std::string&)> make;
    std::string message;  // @: the path; ending in a space: a prefix
  } rows[] = {
      {"fifo", path("fifo.wav"),
       [](const std::string& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); },
       "cannot open audio file \"@\": it is a FIFO, not a regular file"},
      // The runner's standard input is /dev/null.
      {"standard input", "/dev/stdin", nullptr,
       "cannot open audio file \"@\": it is a character device, not a regular file"},
      {"directory", data_.dataHome(), nullptr,
       "cannot open audio file \"@\": it is a directory, not a regular file"},
      {"1 Hz", path("rate1.wav"), [&](const std::string& f) { std::ofstream(f) << withRate(1); },
       "audio file \"@\" has a sample rate of 1 Hz; the recognizer takes 4000 to 384000 Hz"},
      {"100 Hz", path("rate100.wav"),
       [&](const std::string& f) { std::ofstream(f) << withRate(100); },
       "audio file \"@\" has a sample rate of 100 Hz; the recognizer takes 4000 to 384000 Hz"},
      {"ten hours of silence", path("silence.mka"),
       [](const std::string& f) {
         shell(
             "ffmpeg -y -nostdin -hide_banner -loglevel error -f lavfi -i "
             "anullsrc=r=8000:cl=mono -t 36000 -c:a flac -frame_size 65535 " +
             quote(f));
       },
       "cannot decode audio file \"@\": it holds more audio than a file of "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.make) row.make(row.file);
    RunOptions options;
    options.timeout = std::chrono::seconds(60);
    const RunResult r = run({row.file, "en-US"}, options);
    std::string message = row.message;
    message.replace(message.find('@'), 1, row.file);
    const std::string expected = "{\"error\":\"" + escaped(message);
    ASSERT_EQ(r.lines.size(), 1u) << r.out;
    if (message.ends_with(" "))
      EXPECT_TRUE(r.lines[0].text.starts_with(expected)) << r.lines[0].text;
    else
      EXPECT_EQ(r.lines[0].text, expected + "\"}");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 1);
  }
}

// True for a line that is a progress event (any value).
bool isProgress(const std::string& line) { return line.starts_with("{\"progress\":"); }

// The contract of every run: progress events, then exactly one result or
// error event as the last line, status 0 after a result and 1 after an
// error, nothing on standard error.
void expectOneEnd(const RunResult& r) {
  ASSERT_FALSE(r.lines.empty()) << "no event at all; status " << r.exitStatus << ", signal "
                                << r.signal << ", stderr: " << r.err;
  for (std::size_t i = 0; i + 1 < r.lines.size(); ++i)
    EXPECT_TRUE(isProgress(r.lines[i].text)) << r.lines[i].text;
  const std::string& last = r.lines.back().text;
  if (last.starts_with("{\"error\":"))
    EXPECT_EQ(r.exitStatus, 1) << last;
  else if (last.starts_with("{\"locale\":"))
    EXPECT_EQ(r.exitStatus, 0) << last;
  else
    ADD_FAILURE() << "the last line is neither a result nor an error: " << last;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.err, "");
}

// The processes started by the tool with process id `tool` (the recognizer
// and its workers carry it as their first argument, the audio probe as its
// second) that are still alive after `patience`.
int survivingRecognizers(int tool, std::chrono::seconds patience) {
  const std::string marker = "clipwright-speech-recognizer";
  const std::string pid = std::to_string(tool);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int alive = 0;
    for (const ProcessEntry& p : liveProcesses()) {
      const std::vector<std::string>& a = p.argv;
      if (a.size() < 2 || !a[0].ends_with(marker)) continue;
      if (a[1] == pid || (a.size() > 2 && a[1] == "probe" && a[2] == pid)) ++alive;
    }
    if (alive == 0 || std::chrono::steady_clock::now() > deadline) return alive;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A signal while the model loads or while recognition runs ends the run with
// one error event naming it, at once (the spacing printed is what a host
// application waits), and no recognizer process outlives the tool.
TEST_F(Robustness, SignalsEndTheRunWithOneErrorEvent) {
  const std::string audio = fiveWindows(data_.root());
  struct Row {
    int signal;
    const char* name;
    bool atFirstProgress;  // otherwise as soon as recognition has made some
    bool toGroup = false;  // to the tool's recognizer processes too (Ctrl-C)
  } rows[] = {
      {SIGTERM, "SIGTERM", true},      {SIGTERM, "SIGTERM", false},
      {SIGINT, "SIGINT", false},       {SIGHUP, "SIGHUP", true},
      {SIGINT, "SIGINT", false, true}, {SIGTERM, "SIGTERM", false, true},
  };
  for (const Row& row : rows) {
    const std::string label = std::string(row.name) +
                              (row.atFirstProgress ? " at once" : " mid-way") +
                              (row.toGroup ? " to the group" : "");
    SCOPED_TRACE(label);
    RunOptions options;
    options.signal = row.signal;
    options.signalGroup = row.toGroup;
    options.signalWhen = [&row](const std::string& line) {
      return row.atFirstProgress ? line == "{\"progress\":0}"
                                 : isProgress(line) && line != "{\"progress\":0}";
    };
    const RunResult r = run({audio, "en-US"}, options);
    ASSERT_TRUE(r.signalledAt) << r.out;
    expectOneEnd(r);
    EXPECT_EQ(r.lines.back().text, "{\"error\":\"interrupted by " + std::string(row.name) + "\"}");
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(r.endedAt - *r.signalledAt);
    EXPECT_LT(waited, std::chrono::seconds(1));
    EXPECT_EQ(survivingRecognizers(r.pid, std::chrono::seconds(5)), 0);
  }
}

// A host that stopped reading, its pipe shrunk to 4 KiB and full, cannot
// keep the tool from ending: a signal while a line waits ends the run at
// once with status 1. The interruption event finds no room and is dropped;
// every line the host finds is whole, and no result is among them.
TEST_F(Robustness, AHostThatStopsReadingCannotHoldOffASignal) {
  const std::string audio = fiveWindows(data_.root());
  struct Row {
    const char* name;
    std::function<bool(const std::string&)> after;  // the line after which the host stops reading
  } rows[] = {
      {"full before the first event", nullptr},
      {"full once recognition is under way",
       [](const std::string& line) { return line == "{\"progress\":0}"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunOptions options;
    options.signal = SIGTERM;
    options.stopReading = RunOptions::StopReading{4096, row.after};
    options.timeout = std::chrono::seconds(60);
    const RunResult r = run({audio, "en-US"}, options);
    ASSERT_TRUE(r.signalledAt);
    EXPECT_EQ(r.exitStatus, 1) << "signal " << r.signal;
    EXPECT_LT(r.endedAt - *r.signalledAt, std::chrono::seconds(1));
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    for (const Line& line : r.lines) {
      if (line.text.find_first_not_of('#') == std::string::npos) continue;  // the host's own
      EXPECT_TRUE(isProgress(line.text) && line.text.back() == '}') << line.text;
    }
    EXPECT_EQ(survivingRecognizers(r.pid, std::chrono::seconds(5)), 0);
  }
}

// RLIMIT_STACK bounds the main thread's stack alone, and at 64 KiB (soft and
// hard) that is too little for the run; the tool and its recognizer work on
// stacks of their own size, so the run still ends in its result, or in its
// one error event.
TEST_F(Robustness, ASmallStackStillEndsInOneEvent) {
  RunOptions options;
  options.limits = {{RLIMIT_STACK, 65536}};
  const RunResult words = run({kSpeech, "en-US"}, options);
  expectOneEnd(words);
  EXPECT_TRUE(words.lines.back().text.starts_with("{\"locale\":\"en-US\",\"words\":[{"))
      << words.lines.back().text;
  const RunResult error = run({path("missing.wav"), "en-US"}, options);
  expectOneEnd(error);
  EXPECT_TRUE(error.lines.back().text.starts_with("{\"error\":\"cannot open audio file"))
      << error.lines.back().text;
}

// The mask of signals blocked, and those ignored, of process (or thread)
// `dir` in /proc; none when it has gone.
std::optional<std::pair<std::uint64_t, std::uint64_t>> blockedAndIgnored(const fs::path& dir) {
  std::ifstream status(dir / "status");
  std::optional<std::uint64_t> blocked, ignored;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  if (!blocked || !ignored) return std::nullopt;
  return std::make_pair(*blocked, *ignored);
}

// The children of every thread of process `pid`.
std::vector<int> childrenOf(int pid) {
  std::vector<int> children;
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    std::ifstream list(it->path() / "children");
    for (int child; list >> child;) children.push_back(child);
  }
  return children;
}

std::uint64_t bit(int signal) { return std::uint64_t{1} << (signal - 1); }

// The tool takes the signals that end it through a signalfd, so every one of
// its threads blocks them; the processes it starts (the recognizer, and the
// workers forked from it) must not inherit that mask, nor the tool's ignored
// SIGXFSZ.
TEST_F(Robustness, OnlyTheToolBlocksTheSignalsThatEndIt) {
  const std::string audio = fiveWindows(data_.root());
  const std::uint64_t ending = bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP);
  std::vector<std::string> tool, started;  // what was wrong
  std::size_t threads = 0, processes = 0;
  RunOptions options;
  options.signal = SIGTERM;
  options.signalWhen = [&](const std::string& line) {
    if (!isProgress(line) || line == "{\"progress\":0}") return false;
    for (int pid : childrenOf(::getpid())) {
      std::error_code error;
      for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
           !error && it != end; it.increment(error)) {
        const auto masks = blockedAndIgnored(it->path());
        if (!masks) continue;
        ++threads;
        if ((masks->first & ending) != ending) tool.push_back(it->path().string());
      }
      std::vector<int> descendants = childrenOf(pid);
      for (std::size_t i = 0; i < descendants.size(); ++i) {
        const std::vector<int> more = childrenOf(descendants[i]);
        descendants.insert(descendants.end(), more.begin(), more.end());
        const auto masks = blockedAndIgnored("/proc/" + std::to_string(descendants[i]));
        if (!masks) continue;
        ++processes;
        if (masks->first != 0 || (masks->second & bit(SIGXFSZ)))
          started.push_back(std::to_string(descendants[i]));
      }
    }
    return true;
  };
  const RunResult r = run({audio, "en-US"}, options);
  ASSERT_TRUE(r.signalledAt) << r.out;
  EXPECT_GE(threads, 2u);    // the main thread and the loop's
  EXPECT_GE(processes, 2u);  // the recognizer and a worker
  EXPECT_EQ(tool, std::vector<std::string>{}) << "tool threads without the signals blocked";
  EXPECT_EQ(started, std::vector<std::string>{}) << "started with the tool's signal mask";
}

// With few descriptors left, every run still ends in one event: at four the
// runtime itself cannot start (epoll, its eventfd), above that the failure
// comes later or not at all.
TEST_F(Robustness, FewDescriptorsStillEndInOneEvent) {
  for (rlim_t descriptors : {4, 5, 6, 7, 8, 9, 12, 16}) {
    SCOPED_TRACE(descriptors);
    RunOptions options;
    options.limits = {{RLIMIT_NOFILE, descriptors}};
    const RunResult r = run({kSpeech, "en-US"}, options);
    expectOneEnd(r);
    if (descriptors == 4)
      EXPECT_EQ(r.out, "{\"error\":\"cannot start the runtime: Too many open files\"}\n");
  }
}

// A data directory whose path the system will not take (5000 bytes) holds no
// catalog and no models, like a missing one; the rest works as before.
TEST_F(Robustness, DataDirectoriesTooLongForTheSystemAreSkipped) {
  std::string tooLong = data_.root();
  while (tooLong.size() < 5000) tooLong += "/" + std::string(200, 'd');
  struct Row {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
  } rows[] = {
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", tooLong}}},
      {"XDG_DATA_DIRS", {{"XDG_DATA_DIRS", tooLong + ":" + data_.systemData()}}},
      {"HOME", {{"XDG_DATA_HOME", std::nullopt}, {"HOME", tooLong}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunOptions options;
    options.env = row.env;
    EXPECT_EQ(run({"/nonexistent/a.wav", "xx-YY"}, options).out,
              "{\"error\":\"no supported locale\"}\n");
    const RunResult r = run({kSpeech, "en-US"}, options);
    expectOneEnd(r);
    EXPECT_TRUE(r.lines.back().text.starts_with("{\"locale\":\"en-US\"")) << r.lines.back().text;
  }
}

// --- Standard output that is no pipe ---------------------------------------------

// Standard output as a host may hand it over: the descriptor the tool gets
// as fd 1, and the end the host reads.
struct Output {
  base::Fd tool, host;
};

enum class OutputKind { ptyMaster, ptySlave, fifo, socket };

Output makeOutput(OutputKind kind, const std::string& dir) {
  Output out;
  if (kind == OutputKind::fifo) {
    const std::string fifo = dir + "/stdout.fifo";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    out.host = base::Fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    out.tool = base::Fd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  } else if (kind == OutputKind::socket) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    out.tool = base::Fd(pair[0]);
    out.host = base::Fd(pair[1]);
  } else {
    base::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(master && ::grantpt(master.get()) == 0 && ::unlockpt(master.get()) == 0);
    base::Fd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(slave);
    // Bytes as they are, in both directions: no line editing, no CR added.
    termios raw{};
    EXPECT_EQ(::tcgetattr(slave.get(), &raw), 0);
    ::cfmakeraw(&raw);
    EXPECT_EQ(::tcsetattr(slave.get(), TCSANOW, &raw), 0);
    const bool toMaster = kind == OutputKind::ptyMaster;
    out.tool = std::move(toMaster ? master : slave);
    out.host = std::move(toMaster ? slave : master);
  }
  EXPECT_TRUE(out.tool && out.host);
  ::fcntl(out.host.get(), F_SETFL, ::fcntl(out.host.get(), F_GETFL) | O_NONBLOCK);
  return out;
}

// A terminal the host has stopped reading: filled with lines of '#' to the
// last byte, then a few kilobytes read, so that it takes a part of a line
// and then blocks a blocking write until the host reads again. Filled
// through the description the tool gets, whose flags are as they were
// afterwards.
void stall(const Output& out) {
  const int flags = ::fcntl(out.tool.get(), F_GETFL);
  ::fcntl(out.tool.get(), F_SETFL, flags | O_NONBLOCK);
  const std::string filler = std::string(1023, '#') + "\n";
  while (::write(out.tool.get(), filler.data(), filler.size()) > 0) {
  }
  char buffer[4096];
  EXPECT_GT(::read(out.host.get(), buffer, sizeof buffer), 0);
  // The room read frees comes a moment later.
  pollfd room{out.tool.get(), POLLOUT, 0};
  EXPECT_EQ(::poll(&room, 1, 10000), 1);
  EXPECT_EQ(::write(out.tool.get(), "\n", 1), 1);  // ends a filler cut short
  ::fcntl(out.tool.get(), F_SETFL, flags);
}

struct HostRun {
  std::string out, err;
  int exitStatus = -1;  // -1 when killed by a signal
  bool killedByTheHost = false;
};

// Whether a thread of process `pid` waits to write: in a terminal's write
// or in poll (not epoll).
bool waitsToWrite(int pid) {
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    std::string wchan;
    std::getline(std::ifstream(it->path() / "wchan"), wchan);
    if (wchan == "wait_woken" || wchan.find("tty_write") != std::string::npos ||
        (wchan.find("poll") != std::string::npos && wchan.find("epoll") == std::string::npos))
      return true;
  }
  return false;
}

// Runs the built tool with `out.tool` as its standard output, and reads
// `out.host` until it has ended. With `stalled` the host reads nothing
// until then: once the tool waits to write (at most 10 s), it is sent
// SIGTERM, and killed if it has not ended 30 s later. The host keeps its
// own copy of the tool's end, so that a pty is not hung up when the tool
// ends and every byte can still be read.
HostRun runWithOutput(const std::vector<std::string>& args, const Output& out,
                      const std::map<std::string, std::optional<std::string>>& env, bool stalled) {
  std::vector<std::string> envStrings = environmentWith(env);
  std::vector<char*> envp, argv;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string tool = toolPath();
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int err[2];
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out.tool.get(), 1);
    ::dup2(err[1], 2);
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err[1]);
  const base::Fd errors(err[0]);
  ::fcntl(errors.get(), F_SETFL, O_NONBLOCK);
  HostRun run;
  const auto drain = [&](int fd, std::string& to) {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      to.append(buffer, static_cast<std::size_t>(n));
  };
  int status = 0;
  const auto ended = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
  if (stalled) {
    for (int i = 0; i < 1000 && !waitsToWrite(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGTERM);
    bool done = false;
    for (int i = 0; i < 3000 && !(done = ended()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) {
      run.killedByTheHost = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ended()) {
      if (std::chrono::steady_clock::now() > deadline) {
        run.killedByTheHost = true;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      pollfd fds[2] = {{out.host.get(), POLLIN, 0}, {errors.get(), POLLIN, 0}};
      ::poll(fds, 2, 20);
      drain(out.host.get(), run.out);
      drain(errors.get(), run.err);
    }
  }
  drain(out.host.get(), run.out);
  drain(errors.get(), run.err);
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  return run;
}

// A host may hand the tool a pty (either side of one: `script`, `expect`
// and IDE terminals give the master), a FIFO or a socket: every line
// arrives whole, and the run writes what it writes into a pipe. A master
// is never opened again (that would make a new terminal, which nobody
// reads).
TEST_F(Robustness, EveryKindOfStandardOutputGetsTheLinesOfAPipe) {
  const RunResult piped = run({kSpeech, "en-US"});
  ASSERT_EQ(piped.exitStatus, 0) << piped.out;
  struct Row {
    const char* name;
    OutputKind kind;
  } rows[] = {
      {"pty master", OutputKind::ptyMaster},
      {"pty slave", OutputKind::ptySlave},
      {"FIFO", OutputKind::fifo},
      {"socket", OutputKind::socket},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Output out = makeOutput(row.kind, data_.root());
    const HostRun r = runWithOutput({kSpeech, "en-US"}, out, data_.environment(), false);
    EXPECT_FALSE(r.killedByTheHost);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, piped.out);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (const std::optional<std::string> violation = schemaViolation(line))
        ADD_FAILURE() << *violation << ": " << line;
    ::unlink((data_.root() + "/stdout.fifo").c_str());
  }
}

// A terminal that has stopped reading (^S, a pty reader that stops) in the
// middle of a line, on the host's own blocking description: a pty's master,
// or a terminal the tool cannot open again (no /proc; after su it is
// another user's). SIGTERM still ends the run, with status 1; what arrived
// of the line is its beginning, and nothing follows it. The line is the
// error about a path of 30000 bytes, far more than the terminal has room for.
TEST_F(Robustness, AStalledTerminalCannotHoldOffASignal) {
  const std::string tooLong = "/" + std::string(30000, 'a');
  const std::string line = "{\"error\":\"cannot open audio file \\\"" + escaped(tooLong) +
                           "\\\": File name too long\"}\n";
  struct Row {
    const char* name;
    OutputKind kind;
    bool reopenFails;
  } rows[] = {
      {"pty master", OutputKind::ptyMaster, false},
      {"pty slave that cannot be opened again", OutputKind::ptySlave, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
#if !CLIPWRIGHT_TEST_HOOKS
    if (row.reopenFails) continue;  // needs the test build's hook
#endif
    const Output out = makeOutput(row.kind, data_.root());
    stall(out);
    auto env = data_.environment();
    if (row.reopenFails) env["CLIPWRIGHT_SPEECH_TEST_NO_REOPEN"] = "1";
    const HostRun r = runWithOutput({tooLong, "en-US"}, out, env, true);
    EXPECT_FALSE(r.killedByTheHost) << "SIGTERM did not end the run";
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "");
    // After the fillers and the newline that may end them.
    const std::size_t fillers = r.out.find_last_of('#');
    std::string written =
        r.out.substr(fillers == std::string::npos ? 0 : r.out.find('\n', fillers) + 1);
    if (written.starts_with("\n")) written.erase(0, 1);
    EXPECT_FALSE(written.empty()) << "nothing of the line reached the terminal";
    EXPECT_LT(written.size(), line.size());
    EXPECT_TRUE(line.starts_with(written)) << written.substr(0, 200);
  }
}

}  // namespace
}  // namespace clipwright::testing
