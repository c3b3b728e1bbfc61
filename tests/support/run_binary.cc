/*
 * Starts programs as child processes for tests and gathers what they write, how they end and when.
 * The wrappers lay a test's own variables over its private data directories and hand over to
 * runBinary, which forks and then reads both output pipes in one poll loop until both reach end of
 * file or the timeout passes. That loop also decides when to signal, kill or stop reading; once
 * reading has stopped, the child is reaped before the rest of its output is read. The terminal
 * variant runs its child on a pty instead, with one merged stream and no timeout.
 */
#include "tests/support/run_binary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/event_schema.h"
#include "tests/support/private_data.h"

extern char** environ;

namespace clipwright::testing {

std::string toolPath() { return CLIPWRIGHT_TOOL_PATH; }
std::string modelsPath() { return CLIPWRIGHT_MODELS_PATH; }

namespace {
RunResult runWithPrivateData(const std::string& program, const std::vector<std::string>& args,
                             const PrivateData& data, RunOptions options) {
  std::map<std::string, std::optional<std::string>> env = data.environment();
  // Assigning, not inserting, lets the test's entry win over the private directory of the same
  // name. A nullopt is kept as an entry, since environmentWith needs it to drop an inherited
  // variable.
  for (auto& [key, value] : options.env) env[key] = std::move(value);
  options.env = std::move(env);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return runBinary(argv, options);
}
}  // namespace

RunResult runBuiltTool(const std::vector<std::string>& args, const PrivateData& data,
                       RunOptions options) {
  return runWithPrivateData(toolPath(), args, data, std::move(options));
}

RunResult runBuiltModels(const std::vector<std::string>& args, const PrivateData& data,
                         RunOptions options) {
  return runWithPrivateData(modelsPath(), args, data, std::move(options));
}

namespace {

// Fills the pipe behind `fd` (non-blocking) to the last byte with lines of
// '#', longest first.
void fillUp(int fd) {
  for (std::size_t size = 4096; size > 0; size /= 2) {
    // Writes of at most 4096 bytes to a pipe are all or nothing on Linux, so a refused size leaves
    // no partial line and the next half is tried. At size 1 the filler is "\n" alone, which takes
    // the last free byte.
    const std::string filler = std::string(size - 1, '#') + "\n";
    while (write(fd, filler.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
}

// Waits until a thread of process `pid` is blocked in poll (not epoll), or
// at most `patience`.
void awaitBlockedInPoll(int pid, std::chrono::seconds patience) {
  namespace fs = std::filesystem;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    // If the process or its task folder is gone, `error` ends the scan and the next round tries
    // again. Running out of patience is not reported: the caller goes on either way.
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
         !error && it != end; it.increment(error)) {
      std::string wchan;
      std::getline(std::ifstream(it->path() / "wchan"), wchan);
      if (wchan.find("poll") != std::string::npos && wchan.find("epoll") == std::string::npos)
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A line of '#' that a host which stops reading wrote to fill the pipe;
// its last, one-byte filler is a bare newline.
bool isFiller(const std::string& line) { return line.find_first_not_of('#') == std::string::npos; }

}  // namespace

std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> strings;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Inherited variables that `env` names are left out here, even those about to be set again, so
    // no name appears twice. One mapped to nullopt is simply not added back below.
    if (!env.count(entry.substr(0, entry.find('=')))) strings.push_back(entry);
  }
  for (const auto& [key, value] : env)
    if (value) strings.push_back(key + "=" + *value);
  return strings;
}

// The program is argv[0], so `argv` must not be empty, and it must be a path, since execve does
// not search PATH. Failed preparation throws; a failed exec shows only as exit status 127.
RunResult runBinary(const std::vector<std::string>& argv, const RunOptions& options) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these ends out of children that other threads start meanwhile. A stray
  // copy of a write end would hold off end of file here until that other child ended.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // The host's own description of the pipe it fills: O_NONBLOCK on it
  // changes nothing of the child's.
  int fill = -1;
  if (options.stopReading) {
    if (fcntl(outPipe[1], F_SETPIPE_SZ, options.stopReading->size) < 0)
      throw std::runtime_error("F_SETPIPE_SZ failed");
    fill = open(("/proc/self/fd/" + std::to_string(outPipe[1])).c_str(),
                O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fill < 0) throw std::runtime_error("cannot open the pipe again");
    // Without `after` the pipe is full before the fork, so even the child's first byte of output
    // has to wait.
    if (!options.stopReading->after) fillUp(fill);
  }
  // Everything the child needs is built before fork: between fork and exec
  // it may only make system calls, since tests run children from several
  // threads at once and another thread may hold the allocator's lock.
  std::vector<std::string> envStrings = environmentWith(options.env);
  // The fixture's model unless the test chooses: a run of the developer's
  // environment must not pick another model (and download it) for a test
  // that expects whisper-tiny's words.
  if (!options.env.count("CLIPWRIGHT_SPEECH_MODEL")) {
    std::erase_if(envStrings,
                  [](const std::string& e) { return e.rfind("CLIPWRIGHT_SPEECH_MODEL=", 0) == 0; });
    envStrings.push_back("CLIPWRIGHT_SPEECH_MODEL=" + testModelFolder());
  }
  std::vector<char*> envp;
  // envp and args only point into envStrings and argv, so neither may change from here until the
  // exec.
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // The copies dup2 makes do not inherit close-on-exec, so 0, 1 and 2 survive the exec while the
    // original pipe ends go.
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // Nothing of the test process's own (a test runner's descriptors)
    // reaches the tool: it starts with 0, 1 and 2 only, as from a host.
    close_range(3, ~0U, 0);
    // The child's pid becomes the group's id, which is why the signal below can go to -pid.
    if (options.signalGroup) setpgid(0, 0);
    for (const auto& [resource, value] : options.limits) {
      const rlimit limit{value, value};
      if (setrlimit(resource, &limit) != 0) _exit(126);
    }
    execve(args[0], args.data(), envp.data());
    // Reached only when execve failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which would otherwise run or be flushed twice.
    _exit(127);
  }
  // The parent must give up its write ends, or its own copies would keep the loop below from ever
  // seeing end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (options.started) options.started(pid);

  RunResult result;
  result.pid = pid;
  std::optional<int> status;  // once collected
  const auto stopReadingAndSignal = [&] {
    awaitBlockedInPoll(pid, std::chrono::seconds(5));
    result.signalledAt = std::chrono::steady_clock::now();
    kill(pid, options.signal);
    // Still not reading: whatever the child writes now finds the pipe full.
    const auto giveUp = std::chrono::steady_clock::now() + options.timeout;
    int ended = 0;
    // Polled without blocking so that the timeout, counted afresh from the signal, can still end a
    // child that ignores it. The 1 ms pause keeps endedAt close to the real end.
    while (waitpid(pid, &ended, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > giveUp) {
        kill(pid, SIGKILL);
        waitpid(pid, &ended, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The child is reaped here, so the status is kept: a second waitpid at the end would find
    // nothing.
    status = ended;
    result.endedAt = std::chrono::steady_clock::now();
    // `fill` is a write end too; only once it is closed can the read loop reach end of file.
    close(fill);
    fill = -1;
  };
  if (options.stopReading && !options.stopReading->after) stopReadingAndSignal();
  std::string pending;
  const auto startedAt = std::chrono::steady_clock::now();
  const auto deadline = startedAt + options.timeout;
  bool outOpen = true, errOpen = true, killed = false, signalled = false;
  const auto signal = [&] {
    result.signalledAt = std::chrono::steady_clock::now();
    if (options.signal != 0) kill(options.signalGroup ? -pid : pid, options.signal);
    // Set even when `signal` is 0, so signalWhen is not asked again after it has returned true.
    signalled = true;
  };
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    const auto now = std::chrono::steady_clock::now();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) {
      // The wait after the loop collects the killed child, so a timeout shows as signal SIGKILL
      // with exitStatus -1.
      kill(pid, SIGKILL);
      break;
    }
    if (options.signalAfter && !signalled) {
      const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(
          startedAt + *options.signalAfter - now);
      if (due.count() <= 0) {
        signal();
        continue;
      }
      // Poll sleeps only until the nearer event. With a 120 s timeout and signalAfter 300 ms, 100
      // ms into the run, `left` drops from 119900 to 200.
      left = std::min(left, due);
    }
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) {
      const ssize_t n = read(outPipe[0], buf, sizeof buf);
      if (n <= 0) {
        outOpen = false;
      } else {
        const auto now = std::chrono::steady_clock::now();
        result.out.append(buf, static_cast<size_t>(n));
        pending.append(buf, static_cast<size_t>(n));
        // `pending` carries an unfinished line over to the next read: "ab\ncd" yields the line
        // "ab" and keeps "cd". Output that never gets its newline stays in `out` but not in
        // `lines`. Lines completed by the same read share one time.
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          result.lines.push_back({pending.substr(0, nl), now});
          pending.erase(0, nl + 1);
          if (options.signalWhen && !signalled && options.signalWhen(result.lines.back().text))
            signal();
          // stopReadingAndSignal sets `fill` to -1, so this happens once. An empty `after` is
          // never called, as that case was dealt with before the loop.
          if (fill >= 0 && options.stopReading->after(result.lines.back().text)) {
            fillUp(fill);
            stopReadingAndSignal();
          }
        }
        // A read can bring up to 65536 bytes, so the child may have written more than the limit
        // when it is killed. The loop goes on to drain what is left in the pipes.
        if (options.killAfterBytes && !killed && result.out.size() >= *options.killAfterBytes) {
          kill(pid, SIGKILL);
          killed = true;
        }
      }
    }
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
      const ssize_t n = read(errPipe[0], buf, sizeof buf);
      if (n <= 0)
        errOpen = false;
      else
        result.err.append(buf, static_cast<size_t>(n));
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  if (fill >= 0) close(fill);
  if (!status) {
    status = 0;
    waitpid(pid, &*status, 0);
    result.endedAt = std::chrono::steady_clock::now();
  }
  if (WIFEXITED(*status)) result.exitStatus = WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) result.signal = WTERMSIG(*status);
  // Only programs that writesEvents accepts are checked, and the host's own filler lines are
  // exempt. A violation marks the test failed but still returns the result.
  if (writesEvents(argv[0]))
    for (const Line& line : result.lines)
      if (!(options.stopReading && isFiller(line.text)))
        if (const std::optional<std::string> violation = schemaViolation(line.text))
          ADD_FAILURE() << argv[0] << " wrote a line that breaks events.schema.json (" << *violation
                        << "):\n"
                        << line.text;
  return result;
}

std::pair<std::string, int> runModelsOnTerminal(const std::vector<std::string>& args,
                                                const PrivateData& data,
                                                const RunOptions& options) {
  std::map<std::string, std::optional<std::string>> env = data.environment();
  for (const auto& [key, value] : options.env) env[key] = value;
  // Unlike runBinary, nothing here puts the fixture's model in place: CLIPWRIGHT_SPEECH_MODEL is
  // whatever the merged environment says.
  std::vector<std::string> strings = environmentWith(env);
  std::vector<char*> envp, argv;
  for (std::string& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {modelsPath()};
  all.insert(all.end(), args.begin(), args.end());
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  winsize size{};
  size.ws_col = 200;
  size.ws_row = 50;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  std::string out;
  char buffer[4096];
  // On Linux, reading the master fails with EIO once no process holds the terminal open, so an
  // error is the normal end here, as is 0.
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The terminal turns each newline into CR LF.
  for (std::size_t at; (at = out.find("\r\n")) != std::string::npos;) out.erase(at, 1);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace clipwright::testing
