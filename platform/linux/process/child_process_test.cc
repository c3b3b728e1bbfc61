#include "platform/linux/process/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace clipwright::linux_platform {
namespace {

using How = ChildProcess::Ended::How;

bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// What the child inherits: the shell checks its own state and exits with the
// number of the first check that fails.
TEST(ChildProcessTest, StartsWithNothingOfTheParentsState) {
  // A descriptor without close-on-exec, a blocked signal, an ignored one
  // and a caught one: none of them may reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 40), 40);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  struct sigaction ignore {
  }, catchIt{}, oldTerm{}, oldUsr2{};
  ignore.sa_handler = SIG_IGN;
  catchIt.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &oldTerm), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &catchIt, &oldUsr2), 0);

  // Builtins only, so that the shell's own state is read before it forks
  // anything (it blocks signals while it waits for a child).
  const char* script =
      "while read -r key value; do case $key in"
      "  SigBlk:) blocked=$value ;; SigIgn:) ignored=$value ;; esac;"
      "done < /proc/$$/status;"
      "[ \"$blocked\" = 0000000000000000 ] || exit 13;"
      // Of 1..31: posix_spawn leaves glibc's own signals (32, 33) ignored.
      "[ $((0x${ignored#????????} & 0x7fffffff)) -eq 0 ] || exit 14;"
      "[ ! -e /proc/$$/fd/40 ] || exit 11;"
      "for fd in 0 1 2; do [ /proc/$$/fd/$fd -ef /dev/null ] || exit 12; done;"
      "read -r pid name state parent group rest < /proc/$$/stat;"
      "[ \"$group\" = $$ ] || exit 15;"  // a process group of its own
      "exit 0";
  ChildProcess child;
  ASSERT_EQ(child.start({"/bin/sh", "-c", script}), 0);
  const ChildProcess::Ended ended = child.wait(nullptr);

  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(40);
  ::close(leaked);
  EXPECT_EQ(ended.how, How::exited);
  EXPECT_EQ(describeStatus(ended.status), "exit status 0");
}

TEST(ChildProcessTest, HowItEndedIsReapedAndTold) {
  const std::pair<const char*, const char*> rows[] = {
      {"exit 0", "exit status 0"},
      {"exit 3", "exit status 3"},
      {"ulimit -c 0; kill -SEGV $$", "Segmentation fault"},
      {"kill -KILL $$", "Killed"},
  };
  for (const auto& [script, told] : rows) {
    SCOPED_TRACE(script);
    ChildProcess child;
    ASSERT_EQ(child.start({"/bin/sh", "-c", script}), 0);
    const pid_t pid = child.pid();
    int asked = 0;
    const ChildProcess::Ended ended = child.wait([&asked] { return ++asked > 1000; });
    EXPECT_EQ(ended.how, How::exited);
    EXPECT_EQ(describeStatus(ended.status), told);
    EXPECT_TRUE(reaped(pid));
  }
}

TEST(ChildProcessTest, AStopRequestKillsAndReapsIt) {
  ChildProcess child;
  ASSERT_EQ(child.start({"/bin/sleep", "30"}), 0);
  const pid_t pid = child.pid();
  int asked = 0;
  const ChildProcess::Ended ended =
      child.wait([&asked] { return ++asked == 3; }, std::chrono::milliseconds(5));
  EXPECT_EQ(ended.how, How::aborted);
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(reaped(pid));
}

TEST(ChildProcessTest, ItsOwnerEndsItWhenItGoes) {
  pid_t pid = -1;
  {
    ChildProcess child;
    ASSERT_EQ(child.start({"/bin/sleep", "30"}), 0);
    pid = child.pid();
  }
  EXPECT_TRUE(reaped(pid));
}

TEST(ChildProcessTest, AnExecutableThatCannotStartSaysWhy) {
  const std::pair<std::vector<std::string>, int> rows[] = {
      {{"/nonexistent/helper"}, ENOENT},
      {{"/dev/null"}, EACCES},
      {{}, EINVAL},
  };
  for (const auto& [argv, error] : rows) {
    ChildProcess child;
    EXPECT_EQ(child.start(argv), error) << (argv.empty() ? "no argv" : argv[0]);
    EXPECT_FALSE(child.running());
  }
}

}  // namespace
}  // namespace clipwright::linux_platform
