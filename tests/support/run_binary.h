// Runs a program as a child process the way a host application does: no
// standard input, standard output and standard error captured separately,
// each output line stamped with the time the reader saw it. Every line of
// the tool or the models command is held against the events schema; one
// that breaks it fails the test (event_schema.h).
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace clipwright::testing {

struct Line {
  std::string text;  // without the trailing byte 10
  std::chrono::steady_clock::time_point seenAt;
};

struct RunResult {
  std::string out;          // every byte of standard output
  std::string err;          // every byte of standard error
  std::vector<Line> lines;  // `out` split at byte 10
  int pid = 0;              // the child's process id
  int exitStatus = -1;      // -1 when killed by a signal
  int signal = 0;
  // When RunOptions::signalWhen fired (or the signal of stopReading went),
  // and when the child had ended (its output closed and its status
  // collected; with stopReading, its status collected).
  std::optional<std::chrono::steady_clock::time_point> signalledAt;
  std::chrono::steady_clock::time_point endedAt;
};

struct RunOptions {
  std::map<std::string, std::optional<std::string>> env;  // set, or unset with nullopt
  std::chrono::seconds timeout{120};
  // Called once the child has written `killAfterBytes` bytes of output; the
  // child is then sent SIGKILL.
  std::optional<std::size_t> killAfterBytes;
  // Called for each output line until it returns true; the child is then
  // sent `signal`, once. With `signal` 0 nothing is sent: the callback is
  // the action (renaming a file the run reads, say).
  std::function<bool(const std::string& line)> signalWhen;
  // Or: the child is sent `signal` this long after it started.
  std::optional<std::chrono::milliseconds> signalAfter;
  int signal = 0;
  // The child leads a process group of its own, and the signal goes to the
  // whole group, as a terminal's Ctrl-C does.
  bool signalGroup = false;
  // Resource limits (soft and hard) set in the child before it starts.
  std::vector<std::pair<int, rlim_t>> limits;
  // Called with the child's process id once it has been started, for a test
  // that signals it from another thread.
  std::function<void(int pid)> started;

  // A host that stops reading: standard output is a pipe of `size` bytes
  // (F_SETPIPE_SZ). After the line that `after` accepts (before the child
  // starts when `after` is empty) the host stops reading, fills the pipe to
  // the last byte with lines of '#' of its own, and sends `signal` once the
  // child waits to write (one of its threads blocked in poll) or 5 s have
  // passed; it reads on only once the child has ended.
  struct StopReading {
    int size = 4096;
    std::function<bool(const std::string& line)> after;
  };
  std::optional<StopReading> stopReading;
};

// CLIPWRIGHT_SPEECH_MODEL is the whisper-tiny fixture folder
// (testModelFolder()) unless `options.env` says otherwise, whatever the
// test's own environment.
RunResult runBinary(const std::vector<std::string>& argv, const RunOptions& options = {});

// This process's environment with `env` applied (a value set, nullopt
// unset), as "KEY=value" strings for execve.
std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& env);

// The paths of the built tool and models command, fixed at configure time.
std::string toolPath();
std::string modelsPath();

class PrivateData;

// Runs the built tool with `args` the way every test runs it: with the
// private data directories of `data` (options.env may add to them or
// override them).
RunResult runBuiltTool(const std::vector<std::string>& args, const PrivateData& data,
                       RunOptions options = {});
// The same for the models command.
RunResult runBuiltModels(const std::vector<std::string>& args, const PrivateData& data,
                         RunOptions options = {});
// The models command on a terminal (a pty of 200 columns): everything it
// wrote there, newlines as LF, and its exit status (-1 when a signal ended
// it). Only `options.env` applies.
std::pair<std::string, int> runModelsOnTerminal(const std::vector<std::string>& args,
                                                const PrivateData& data,
                                                const RunOptions& options = {});

}  // namespace clipwright::testing
