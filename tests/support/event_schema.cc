/*
 * Checks single lines of text against a schema by asking one long-lived Python child process. A
 * call sends the line over a socket pair and blocks until one answer line is back: "ok" becomes no
 * value, and other text is returned as the reason. Failing to start or reach the child is also
 * reported as a reason, so a broken checker never passes for a valid line. The child, its socket
 * and the leftover input are shared by all callers, and a mutex held for the whole exchange keeps
 * each answer with its request.
 */
#include "tests/support/event_schema.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/base/fd.h"

extern char** environ;

namespace clipwright::testing {

namespace {

// The checker, over a socket pair rather than pipes so that a checker that
// died gives an error on the next send instead of SIGPIPE.
class Checker {
public:
  ~Checker() {
    if (!fd_) return;
    fd_.close();  // the checker ends at the end of its input
    // Collects the child, so it doesn't stay behind as a zombie. This blocks until the child has
    // exited, so the close above has to come first.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // `line` must hold no newline of its own: the checker would see two requests, and the second
  // answer would be taken for the next caller's.
  std::optional<std::string> violation(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (!fd_ && !start()) return "the event checker could not be started";
    const std::string request = line + "\n";
    // A stream socket may accept only part of the request, so sending goes on from the first byte
    // not yet taken.
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n =
          ::send(fd_.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "the event checker stopped reading";
      sent += std::size_t(n);
    }
    std::size_t end;
    while ((end = pending_.find('\n')) == std::string::npos) {
      char buffer[4096];
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "the event checker ended without an answer";
      pending_.append(buffer, std::size_t(n));
    }
    const std::string answer = pending_.substr(0, end);
    // Drops the answer with its newline: "ok\n" takes three bytes, and what follows stays for the
    // next call.
    pending_.erase(0, end + 1);
    if (answer == "ok") return std::nullopt;
    return answer;
  }

private:
  bool start() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    base::Fd ours(fds[0]), theirs(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies on 0 and 1 don't inherit close-on-exec, so they alone survive into the checker.
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char python[] = "/usr/bin/python3";
    char script[] = CLIPWRIGHT_EVENT_CHECKER;
    char schema[] = CLIPWRIGHT_EVENT_SCHEMA;
    char* argv[] = {python, script, schema, nullptr};
    const int spawned = posix_spawn(&pid_, python, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    // Set only once the spawn succeeded: after a failure `fd_` stays empty and the next line tries
    // again.
    fd_ = std::move(ours);
    return true;
  }

  std::mutex mutex_;
  base::Fd fd_;  // our end of the socket pair; none until started
  pid_t pid_ = 0;
  std::string pending_;  // read past the last answer
};

}  // namespace

bool writesEvents(const std::string& program) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is compared whole.
  const std::string name = program.substr(program.rfind('/') + 1);
  return name == "clipwright-speech" || name == "clipwright-speech-models";
}

std::optional<std::string> schemaViolation(const std::string& line) {
  // Built on the first call, even when threads race for it, and destroyed at normal exit, which
  // ends the child.
  static Checker checker;
  return checker.violation(line);
}

}  // namespace clipwright::testing
