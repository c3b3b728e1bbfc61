// The built tool as a host application sees it: bytes on standard output,
// nothing on standard error, and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "tests/support/private_data.h"
#include "tests/support/run_binary.h"
#include "tests/support/test_files.h"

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
  const PrivateData data;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunResult r = runBuiltTool(row.args, data);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 1);
  }
}

TEST(Tool, MissingAudioFileIsReportedAfterLocaleResolution) {
  const PrivateData data;
  RunResult r = runBuiltTool({"/nonexistent/dir/a.wav", "en-US"}, data);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].text.rfind(
                "{\"error\":\"cannot open audio file \\\"\\/nonexistent\\/dir\\/a.wav\\\": ", 0),
            0u)
      << r.lines[0].text;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 1);
}

TEST(Tool, TheShippedCatalogIsFoundFromThisBuildTree) {
  // The tiny model is found in the source tree's catalog whichever build
  // tree made the tool. The download then fails at once at a proxy that is
  // not there: that error shows the catalog's entry as well as a success
  // would.
  const PrivateData data;
  RunOptions options;
  options.env = {{"CLIPWRIGHT_SPEECH_MODEL", "tiny"},
                 {"HF_ENDPOINT", "https://huggingface.co"},
                 {"https_proxy", "http://127.0.0.1:1"},
                 {"HTTPS_PROXY", "http://127.0.0.1:1"},
                 {"no_proxy", std::nullopt},
                 {"NO_PROXY", std::nullopt}};
  RunResult r = runBuiltTool({"/nonexistent/a.wav", "de"}, data, options);
  ASSERT_GE(r.lines.size(), 2u) << r.out;
  EXPECT_EQ(r.lines.front().text, "{\"assets\":0}");
  EXPECT_EQ(r.lines.back().text.rfind("{\"error\":\"cannot download the whisper-tiny model from "
                                      "https:\\/\\/huggingface.co\\/openai\\/whisper-tiny\\/",
                                      0),
            0u)
      << r.lines.back().text;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 1);
}

TEST(Tool, TheTestersOwnDataDirectoriesDoNotReachTheTool) {
  // A malformed catalog in every data directory of this process's
  // environment: a run that read any of them would end with its error.
  const PrivateData hostile;
  for (const std::string& dir : {hostile.dataHome(), hostile.systemData()})
    PrivateData::writeCatalog(dir, "{\"format\": 1,\n");
  const char* names[] = {"XDG_DATA_HOME", "XDG_DATA_DIRS"};
  std::optional<std::string> saved[2];
  for (int i = 0; i < 2; ++i)
    if (const char* v = std::getenv(names[i])) saved[i] = v;
  setenv("XDG_DATA_HOME", hostile.dataHome().c_str(), 1);
  setenv("XDG_DATA_DIRS", hostile.systemData().c_str(), 1);

  const PrivateData data;
  RunResult r = runBuiltTool({"/nonexistent/a.wav", "xx-YY"}, data);

  for (int i = 0; i < 2; ++i) {
    if (saved[i])
      setenv(names[i], saved[i]->c_str(), 1);
    else
      unsetenv(names[i]);
  }
  EXPECT_EQ(r.out, "{\"error\":\"no supported locale\"}\n");
  EXPECT_EQ(r.exitStatus, 1);
}

TEST(Tool, ABrokenCatalogMattersOnlyToLocalesNothingElseResolves) {
  // One of Debian's LibriVox clips; en-US is the tests' whisper-tiny folder.
  const std::string clip =
      std::string(CLIPWRIGHT_SPEECH_TEST_DATA) + "/sense_and_sensibility_01_austen_64kb-0870.wav";
  const std::string broken = "{\"format\": 1,\n  \"models\": [}";
  // The shipped catalog's whisper-tiny entry from another repository, which
  // the hub at a loopback port where nothing listens refuses: the address
  // shows which catalog the model came from.
  std::string readable =
      readAll(std::string(CLIPWRIGHT_SOURCE_DIR) + "/share/clipwright-speech/catalog.json");
  const std::size_t repo = readable.find("\"openai/whisper-tiny\"");
  ASSERT_NE(repo, std::string::npos);
  readable.replace(repo, 21, "\"from-the-user-catalog/whisper-tiny\"");
  enum Where { kUserBroken, kSystemBrokenUserReadable };
  struct Row {
    const char* name;
    Where where;
    std::vector<std::string> locales;
    std::string lastLinePrefix;  // of the last line
    int exitStatus;
  };
  const Row rows[] = {
      {"en-US with a broken user catalog",
       kUserBroken,
       {"en-US"},
       "{\"locale\":\"en-US\",\"words\":[{",
       0},
      {"an unknown locale alone with a broken user catalog",
       kUserBroken,
       {"xx-YY"},
       "{\"error\":\"cannot read the catalog @\\/clipwright-speech\\/catalog.json: line 2, column "
       "14: "
       "expected a value\"}",
       1},
      {"an unknown locale before en-US",
       kUserBroken,
       {"xx-YY", "en-US"},
       "{\"locale\":\"en-US\",\"words\":[{",
       0},
      {"tiny from a readable catalog while another is broken",
       kSystemBrokenUserReadable,
       {"de-DE"},
       "{\"error\":\"cannot download the whisper-tiny model from "
       "http:\\/\\/127.0.0.1:1\\/from-the-user-catalog\\/whisper-tiny\\/resolve\\/main\\/",
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PrivateData data;
    const std::string brokenDir = row.where == kUserBroken ? data.dataHome() : data.systemData();
    PrivateData::writeCatalog(brokenDir, broken);
    if (row.where == kSystemBrokenUserReadable)
      PrivateData::writeCatalog(data.dataHome(), readable);
    std::vector<std::string> args = {clip};
    args.insert(args.end(), row.locales.begin(), row.locales.end());
    RunOptions options;
    if (row.where == kSystemBrokenUserReadable)
      options.env = {{"CLIPWRIGHT_SPEECH_MODEL", "tiny"}, {"HF_ENDPOINT", "http://127.0.0.1:1"}};
    const RunResult r = runBuiltTool(args, data, options);
    std::string prefix = row.lastLinePrefix;
    if (const std::size_t at = prefix.find('@'); at != std::string::npos) {
      std::string escaped;
      for (char c : brokenDir) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
      prefix.replace(at, 1, escaped);
    }
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back().text.substr(0, prefix.size()), prefix) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, row.exitStatus);
    if (row.where == kSystemBrokenUserReadable) EXPECT_EQ(r.lines.front().text, "{\"assets\":0}");
  }
}

enum class Output { kClosed, kReaderGone, kReaderLeavesEarly };

// Runs the tool with fd 1 (and for kClosed 0 and 2 too) closed or
// unwritable. kReaderLeavesEarly: the reader takes five bytes of an error
// line longer than a pipe holds, then closes its end.
int runWithBrokenDescriptors(Output output) {
  const PrivateData data;
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  // The error line names the path, so a long path makes a long line.
  const std::string path = output == Output::kReaderLeavesEarly
                               ? "/nonexistent/" + std::string(100000, 'x') + ".wav"
                               : "/nonexistent/x.wav";
  const char* locale = output == Output::kReaderLeavesEarly ? "en-US" : "xx-YY";
  const pid_t pid = fork();
  if (pid == 0) {
    if (output == Output::kClosed) {
      close(0);
      close(1);
      close(2);
    } else {
      // kReaderGone: every write fails with EPIPE.
      close(pipeFds[0]);
      dup2(pipeFds[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
    }
    for (const auto& [key, value] : data.environment()) {
      if (value)
        setenv(key.c_str(), value->c_str(), 1);
      else
        unsetenv(key.c_str());
    }
    const std::string tool = toolPath();
    execl(tool.c_str(), tool.c_str(), path.c_str(), locale, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  if (output == Output::kReaderLeavesEarly) {
    char few[5];
    EXPECT_EQ(read(pipeFds[0], few, sizeof few), 5);
    EXPECT_EQ(std::string(few, sizeof few), "{\"err");
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Tool, ABrokenOrClosedStandardOutputChangesNothing) {
  EXPECT_EQ(runWithBrokenDescriptors(Output::kReaderGone), 1) << "broken pipe";
  EXPECT_EQ(runWithBrokenDescriptors(Output::kClosed), 1) << "descriptors closed";
  EXPECT_EQ(runWithBrokenDescriptors(Output::kReaderLeavesEarly), 1) << "reader left mid-line";
}

}  // namespace
}  // namespace clipwright::testing
