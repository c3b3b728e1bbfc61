// The built tool as a host application sees it: bytes on standard output,
// nothing on standard error, and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/run_binary.h"

namespace clipwright::testing {
namespace {

const std::string kUsage =
    "{\"error\":\"usage: clipwright-speech <audio file> <locale> \xE2\x80\xA6\"}\n";

TEST(Tool, CommandLineErrorsAreOneExactLine) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  const Row rows[] = {
      {"no arguments", {}, kUsage},
      {"only the audio path", {"/nonexistent/a.wav"}, kUsage},
      {"unsupported locale, missing file",
       {"/nonexistent/x.wav", "xx-YY"},
       "{\"error\":\"no supported locale\"}\n"},
      {"option-like identifiers are identifiers",
       {"/nonexistent/x.wav", "--help", "-v"},
       "{\"error\":\"no supported locale\"}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {toolPath()};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    RunResult r = runBinary(argv);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 1);
  }
}

TEST(Tool, MissingAudioFileIsReportedAfterLocaleResolution) {
  RunResult r = runBinary({toolPath(), "/nonexistent/dir/a.wav", "en-US"});
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].text.rfind(
                "{\"error\":\"cannot open audio file \\\"\\/nonexistent\\/dir\\/a.wav\\\": ", 0),
            0u)
      << r.lines[0].text;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 1);
}

// Runs the tool with fd 1 (and optionally 0 and 2) closed or unwritable.
int runWithBrokenDescriptors(bool closeAll) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (closeAll) {
      close(0);
      close(1);
      close(2);
    } else {
      // A reader that went away: every write fails with EPIPE.
      close(pipeFds[0]);
      dup2(pipeFds[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
    }
    const std::string tool = toolPath();
    execl(tool.c_str(), tool.c_str(), "/nonexistent/x.wav", "xx-YY", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Tool, ABrokenOrClosedStandardOutputChangesNothing) {
  EXPECT_EQ(runWithBrokenDescriptors(false), 1) << "broken pipe";
  EXPECT_EQ(runWithBrokenDescriptors(true), 1) << "descriptors closed";
}

}  // namespace
}  // namespace clipwright::testing
