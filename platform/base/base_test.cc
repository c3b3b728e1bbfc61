/*
 * Exercises the base helpers for text, descriptors, paths, scope guards and thread stacks against
 * the real kernel and C library, using pipes, temporary files and a forked child. Table-driven
 * tests walk their rows in one loop and trace the row's name, text or path, so a failure says
 * which case it was. Entries supplies a fresh directory to the tests that need paths to look at.
 * Where a thread feeds or drains a pipe, the reader meets its end only once the write end is
 * closed, and the thread is joined before the test moves on to another pipe.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/base/executable_dir.h"
#include "platform/base/fd_io.h"
#include "platform/base/file_status.h"
#include "platform/base/own_stack.h"
#include "platform/base/regular_file.h"
#include "platform/base/scope_exit.h"
#include "platform/base/text.h"

namespace clipwright::base {
namespace {

TEST(Utf8, SequencesAreWellFormedOrSpanTheirMaximalSubpart) {
  struct Row {
    const char* name;
    std::string bytes;
    // For malformed input this is the span that one U+FFFD would replace: F0 9F 98 followed by "x"
    // gives 3, because "x" cannot continue the sequence, while C0 can begin nothing valid and
    // gives 1.
    std::size_t length;  // of the sequence at byte 0
    bool valid;
  };
  const Row rows[] = {
      {"ASCII", "a", 1, true},
      {"two bytes", "\xC3\xA9", 2, true},
      {"three bytes, lowest", "\xE0\xA0\x80", 3, true},
      {"four bytes, highest", "\xF4\x8F\xBF\xBF", 4, true},
      {"overlong two bytes", "\xC0\xAF", 1, false},
      {"overlong three bytes", "\xE0\x9F\xBF", 1, false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 1, false},
      {"surrogate", "\xED\xA0\x80", 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 1, false},
      {"lone continuation byte", "\x80", 1, false},
      {"never a lead byte", "\xFF", 1, false},
      {"cut off after two of four", "\xF0\x9F", 2, false},
      {"broken after three of four", "\xF0\x9F\x98x", 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Utf8Sequence s = scanUtf8(row.bytes, 0);
    EXPECT_EQ(s.length, row.length);
    EXPECT_EQ(s.valid, row.valid);
    // The same bytes in mid-text: the space after them cannot continue a sequence, so F0 9F, cut
    // off by the end of the text in the scan above, is cut off by a character here.
    EXPECT_EQ(isValidUtf8("ok " + row.bytes + " ok"), row.valid);
  }
}

TEST(JsonString, EscapesWhatJsonNeedsAndReplacesMalformedUtf8) {
  struct Row {
    const char* name;
    std::string text;
    Slash slash;
    std::string literal;
  };
  // In the last row F0 9F 98 becomes one U+FFFD, "x" stays, and FF, C0 and AF become one each:
  // four replacements for six malformed bytes.
  const Row rows[] = {
      {"empty", "", Slash::plain, R"("")"},
      {"quote and backslash", "a\"b\\c", Slash::plain, R"("a\"b\\c")"},
      {"slash kept", "a/b", Slash::plain, R"("a/b")"},
      {"slash escaped", "a/b", Slash::escaped, R"("a\/b")"},
      {"short escapes", "\b\f\n\r\t", Slash::plain, R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), Slash::plain, R"("\u0000\u0001\u001f")"},
      {"DEL and UTF-8 pass", "\x7f\xC3\xA9\xF0\x9F\x98\x80", Slash::plain,
       "\"\x7f\xC3\xA9\xF0\x9F\x98\x80\""},
      {"one U+FFFD per maximal subpart", "\xF0\x9F\x98x\xFF\xC0\xAF", Slash::plain,
       "\"\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts non-empty to show that the literal is appended and what was there before stays.
    std::string out = "[";
    appendJsonString(out, row.text, row.slash);
    EXPECT_EQ(out, "[" + row.literal);
  }
}

TEST(Text, HyphenatedSplitAndHex) {
  EXPECT_EQ(hyphenated("en_US"), "en-US");
  EXPECT_EQ(hyphenated("_a__b-"), "-a--b-");

  struct Row {
    std::string text;
    std::vector<std::string_view> parts;
  };
  // n separators give n + 1 parts, so ":a:" has three, with an empty one at either end. The views
  // that split returns point into row.text, which outlives the comparison.
  for (const Row& row : {Row{"", {""}}, Row{"a", {"a"}}, Row{"a:b", {"a", "b"}},
                         Row{"a::b", {"a", "", "b"}}, Row{":a:", {"", "a", ""}}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(split(row.text, ':'), row.parts);
  }

  // 0x00 and 0x0f show that leading zeros are kept, so the output has two digits per byte.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexDigits(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(hexDigits(bytes, 0), "");
}

// A temporary directory, removed with what it holds when the test ends, with
// a file of five bytes, a directory and a link to the file in it.
class Entries {
public:
  Entries() {
    // A writable array, since mkdtemp replaces the X's in place with the name it chose.
    char pattern[] = "/tmp/clipwright-base-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // The temporary stream is closed at the end of this statement, so the five bytes are in the
    // file before a test asks for its size.
    std::ofstream(dir_ + "/file") << "12345";
    std::filesystem::create_directory(dir_ + "/dir");
    std::filesystem::create_symlink(dir_ + "/file", dir_ + "/link");
  }
  // remove_all deletes a symbolic link itself and does not follow it, so dangling links go too.
  ~Entries() { std::filesystem::remove_all(dir_); }
  // A copy would remove the same directory a second time, possibly while the other object is still
  // in use.
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;
  const std::string& dir() const { return dir_; }

private:
  std::string dir_;
};

TEST(FileStatus, KindsAndSizesFollowLinksOrNot) {
  const Entries entries;
  const std::string& dir = entries.dir();
  // Making a symbolic link does not require its target to exist.
  std::filesystem::create_symlink(dir + "/absent", dir + "/dangling");

  struct Row {
    const char* name;
    FileKind followed, itself;
    std::optional<std::uint64_t> size;
  };
  const Row rows[] = {
      {"file", FileKind::file, FileKind::file, 5},
      {"dir", FileKind::directory, FileKind::directory, std::nullopt},
      {"link", FileKind::file, FileKind::other, 5},
      {"dangling", FileKind::missing, FileKind::other, std::nullopt},
      {"absent", FileKind::missing, FileKind::missing, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir + "/" + row.name;
    EXPECT_EQ(fileKind(path), row.followed);
    EXPECT_EQ(entryKind(path), row.itself);
    // A directory's size depends on the file system, so sizes are compared only for files and for
    // what is missing.
    if (row.followed == FileKind::file) EXPECT_EQ(fileSize(path), row.size);
    if (row.followed == FileKind::missing) EXPECT_EQ(fileSize(path), std::nullopt);
  }
}

TEST(WriteAll, WritesEverythingOrSaysWhyNot) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string big(200000, 'x');  // more than a pipe holds at once
  std::string read;
  // The reader must run alongside writeAll: with nobody draining the pipe, the write would block
  // for ever once the pipe is full.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) read.append(buffer, std::size_t(n));
  });
  EXPECT_EQ(writeAll(fds[1], big), 0);
  EXPECT_EQ(writeAll(fds[1], ""), 0);
  ::close(fds[1]);
  // Closing the write end ended the reader's loop; only after the join may this thread look at
  // what it collected.
  reader.join();
  EXPECT_EQ(read, big);

  // A reader that went away, and no descriptor at all.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // With SIGPIPE at its default action the write would kill the test process instead of failing
  // with EPIPE.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(writeAll(fds[1], "x"), EPIPE);
  ::signal(SIGPIPE, previous);
  ::close(fds[1]);
  EXPECT_EQ(writeAll(-1, "x"), EBADF);
}

TEST(ReadAll, ReadsToTheEndOrTheLimitThroughPartialReads) {
  // A writer that hands the pipe its bytes in pieces, so that reads come
  // back short before the end.
  auto piecewise = [](const std::string& bytes, int fds[2]) {
    // Captures the descriptor and the bytes by value, because the thread runs on after this lambda
    // has returned and fds is filled again for the second pipe.
    return std::thread([fd = fds[1], bytes] {
      for (std::size_t at = 0; at < bytes.size(); at += 1000) {
        ASSERT_EQ(writeAll(fd, std::string_view(bytes).substr(at, 1000)), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      ::close(fd);
    });
  };
  std::string bytes(150000, '\0');
  // The pattern repeats every 256 bytes, and 1000 is no multiple of 256, so losing or repeating a
  // single piece shifts what follows and fails the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer = piecewise(bytes, fds);
  std::string head(5000, '\0');
  std::size_t count = 0;
  EXPECT_EQ(readUpTo(fds[0], head.data(), head.size(), count), 0);
  EXPECT_EQ(count, head.size());
  EXPECT_EQ(head, bytes.substr(0, head.size()));
  // The prefix shows that readAll appends; the 145000 bytes after the head follow it.
  std::string rest = "kept:";
  EXPECT_EQ(readAll(fds[0], rest), 0);
  EXPECT_EQ(rest, "kept:" + bytes.substr(head.size()));
  EXPECT_EQ(readUpTo(fds[0], head.data(), head.size(), count), 0);
  EXPECT_EQ(count, 0u) << "at the end";
  writer.join();
  ::close(fds[0]);

  ASSERT_EQ(::pipe(fds), 0);
  // Assigning to a std::thread that is still joinable would terminate the process, hence the join
  // before the first pipe was closed.
  writer = piecewise(bytes, fds);
  std::string limited;
  // 70001 bytes end one byte into the 71st piece, so the limit has to cut a piece in two. The
  // other 79999 must still come out of the pipe below; reading past the limit would lose some.
  EXPECT_EQ(readAll(fds[0], limited, 70001), 0);
  EXPECT_EQ(limited, bytes.substr(0, 70001));
  std::string drained;
  EXPECT_EQ(readAll(fds[0], drained), 0);
  EXPECT_EQ(limited + drained, bytes);
  writer.join();
  ::close(fds[0]);

  std::string none;
  EXPECT_EQ(readAll(-1, none), EBADF);
  EXPECT_EQ(readUpTo(-1, head.data(), 1, count), EBADF);
}

TEST(ReadUpToAt, ReadsFromItsOwnOffsetAndLeavesTheDescriptorsAlone) {
  char pattern[] = "/tmp/clipwright-base-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  ::unlink(pattern);
  // The name is already unlinked, so closing the descriptor also frees the file.
  const ScopeExit closeFile([&] { ::close(fd); });
  ASSERT_EQ(writeAll(fd, "0123456789"), 0);
  // Offset 2 is neither where the write ended (10) nor a position read below, so a moved offset
  // would show at the end.
  ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);

  std::string got(4, '\0');
  std::size_t count = 0;
  EXPECT_EQ(readUpToAt(fd, 5, got.data(), got.size(), count), 0);
  EXPECT_EQ(got.substr(0, count), "5678");
  EXPECT_EQ(readUpToAt(fd, 8, got.data(), got.size(), count), 0);
  // Only the first count bytes belong to this read; the rest of the buffer may still hold bytes of
  // the one before.
  EXPECT_EQ(got.substr(0, count), "89") << "short only at the end";
  EXPECT_EQ(readUpToAt(fd, 10, got.data(), got.size(), count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2) << "the descriptor's offset moved";

  EXPECT_EQ(readUpToAt(fd, -1, got.data(), got.size(), count), EINVAL);
  EXPECT_EQ(readUpToAt(-1, 0, got.data(), got.size(), count), EBADF);
}

TEST(RegularFile, OpensOnlyRegularFilesAndSaysWhatElseIsThere) {
  const Entries entries;
  const std::string& dir = entries.dir();
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);  // nobody writes: opening it would block

  struct Row {
    std::string path;
    int error;
    mode_t found;  // S_IFMT bits, for what is refused
  };
  const Row rows[] = {
      {dir + "/file", 0, 0},
      {dir + "/link", 0, 0},
      {dir + "/dir", EISDIR, S_IFDIR},
      {dir + "/fifo", kNotRegularFile, S_IFIFO},
      {"/dev/null", kNotRegularFile, S_IFCHR},
      {dir + "/absent", ENOENT, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Fd fd;
    mode_t found = 0;
    EXPECT_EQ(openRegularFile(row.path, fd, &found), row.error);
    // A refused path must leave fd empty, so the caller has nothing to close.
    EXPECT_EQ(static_cast<bool>(fd), row.error == 0);
    // The mode also carries permission bits; the mask leaves the file type alone.
    if (row.found) EXPECT_EQ(found & S_IFMT, row.found);
    if (!fd) continue;
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    std::string contents;
    EXPECT_EQ(readAll(fd.get(), contents), 0);
    EXPECT_EQ(contents, "12345");
  }
}

TEST(Fd, OwnsOneDescriptorAndSaysWhyClosingFailed) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd reader(fds[0]);
  {
    Fd writer(fds[1]);
    Fd moved = std::move(writer);
    EXPECT_FALSE(writer);
    EXPECT_EQ(moved.get(), fds[1]);
  }
  // The write end went with its last owner: the pipe is at its end.
  char byte;
  // Had a write end stayed open, this read would block instead of returning 0.
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0);
  EXPECT_EQ(reader.close(), 0);
  EXPECT_FALSE(reader);
  EXPECT_EQ(reader.close(), 0) << "closing nothing";
  // A number that names no open descriptor: close(2) says so.
  Fd stale(fds[0]);
  // Fd gives the number up before it calls close(2), so the destructor does not try again after
  // this failure.
  EXPECT_EQ(stale.close(), EBADF);
}

TEST(ExecutableDirectory, HoldsTheRunningExecutable) {
  const std::optional<std::string> dir = executableDirectory();
  ASSERT_TRUE(dir);
  // Expects the test binary to be named platform_base_test; building it under another name fails
  // here.
  EXPECT_EQ(fileKind(*dir + "/platform_base_test"), FileKind::file);
}

TEST(ScopeExit, RunsOnceWhenTheScopeEndsNormallyOrByAnException) {
  int runs = 0;
  {
    // The guard needs a name: an unnamed temporary would run its callable at the end of this
    // statement.
    const ScopeExit guard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  // The exception is caught here because unwinding, and so the guard's destructor, is only
  // guaranteed for a caught one.
  try {
    const ScopeExit guard([&] { ++runs; });
    throw std::runtime_error("leaving");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
}

// The stack size of a thread started now.
std::size_t newThreadStack() {
  // Stays 0 when the attributes cannot be read, which the final check in the child counts as too
  // small.
  std::size_t size = 0;
  std::thread([&size] {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }).join();
  return size;
}

// A process whose threads would get 64 KiB stacks (what glibc gives them
// under `prlimit --stack=65536`) gets at least the size it asked for in
// every thread it starts from its own stack: the recognizer's engine runs
// OpenBLAS's kernels on such threads.
TEST(OwnStack, ThreadsStartedAfterwardsGetTheStackSizeToo) {
  // exitFromOwnStack ends its process and changes the default thread attributes, so it runs in a
  // child and leaves the other tests untouched.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pthread_attr_t small;
    if (pthread_attr_init(&small) != 0 || pthread_attr_setstacksize(&small, 64 << 10) != 0 ||
        pthread_setattr_default_np(&small) != 0 || newThreadStack() >= (1u << 20))
      ::_exit(2);  // the child cannot shrink the default: nothing to show
    // The lambda captures nothing, so it converts to the plain function pointer wanted here. Its
    // result becomes the child's exit status: 0 when a new thread has at least 8 MiB, else 1. The
    // call never returns, so the child cannot run on into the parent's part.
    exitFromOwnStack(
        8u << 20, [](int, char**) { return newThreadStack() >= (8u << 20) ? 0 : 1; }, 0, nullptr);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An exit status exists only after a normal exit; a child killed by a signal, as by a stack
  // overflow, stops the test here.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a thread started afterwards has a smaller stack";
}

}  // namespace
}  // namespace clipwright::base
