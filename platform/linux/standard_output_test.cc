#include "platform/linux/standard_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/base/fd_io.h"

namespace clipwright::linux_platform {
namespace {

using namespace std::chrono_literals;

// Reads `fd` until end of file.
std::string readAll(int fd) {
  std::string all;
  std::ignore = base::readAll(fd, all);
  return all;
}

std::string line(char fill, std::size_t size) { return std::string(size - 1, fill) + "\n"; }

class LineWriterTest : public ::testing::Test {
protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

// Fills the pipe or socket behind `fd` to the last byte, with lines of its
// own, through a description of its own, so that `fd` keeps its flags.
void fillUp(int fd, bool socket) {
  const int own =
      socket ? fd : ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(own, 0);
  for (std::size_t size = 4096; size > 0; size /= 2) {
    const std::string filler = line('#', size);
    while ((socket ? ::send(own, filler.data(), size, MSG_DONTWAIT)
                   : ::write(own, filler.data(), size)) == static_cast<ssize_t>(size)) {
    }
  }
  if (!socket) ::close(own);
}

// Reads what `fd` (non-blocking) holds now.
std::string drain(int fd) {
  std::string all;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    all.append(buffer, static_cast<std::size_t>(n));
  return all;
}

// The bytes `all` holds that no filler line of fillUp's does.
std::string withoutFiller(const std::string& all) {
  std::string rest;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\n', at);
    const std::size_t next = end == std::string::npos ? all.size() : end + 1;
    if (all.find_first_not_of('#', at) != end) rest += all.substr(at, next - at);
    at = next;
  }
  return rest;
}

// A descriptor that stands for the process's signalfd: readable once
// `interrupt` has been called.
struct Interruptions {
  Interruptions() : fd(::eventfd(0, EFD_CLOEXEC)) {}
  ~Interruptions() { ::close(fd); }
  void interrupt() const {
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  int fd;
};

// A host that stopped reading: whatever kind of descriptor fd 1 is, a line
// that waits for it gives way at once to a request to end the process,
// leaves nothing of itself behind, and never makes the host's own
// description non-blocking. The interruption event that follows goes out
// without waiting once there is room, or not at all.
TEST_F(LineWriterTest, AWaitingLineGivesWayToAnInterruption) {
  struct Row {
    const char* name;
    bool socket;
    bool asItIs;  // the shared blocking descriptor itself, as when it cannot be opened again
  };
  const Row rows[] = {
      {"pipe", false, false},
      {"stream socket", true, false},
      {"blocking pipe written as it is", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fds[2];
    if (row.socket) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      std::swap(fds[0], fds[1]);  // fds[1] is the tool's end
    } else {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    }
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    const Interruptions interruptions;
    std::unique_ptr<LineWriter> writer =
        row.asItIs ? std::make_unique<LineWriter>(fds[1], interruptions.fd)
                   : LineWriter::shared(fds[1], interruptions.fd);
    fillUp(fds[1], row.socket);
    interruptions.interrupt();
    EXPECT_EQ(writer->write("{\"progress\":0.5}\n"), Written::interrupted);
    EXPECT_EQ(::fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);

    writer->stopWaiting();
    EXPECT_EQ(writer->write("{\"error\":\"interrupted by SIGTERM\"}\n"), Written::dropped);
    std::string received = drain(fds[0]);
    EXPECT_EQ(writer->write("{\"error\":\"interrupted by SIGTERM\"}\n"), Written::whole);
    received += drain(fds[0]);
    EXPECT_EQ(withoutFiller(received), "{\"error\":\"interrupted by SIGTERM\"}\n");
    writer.reset();
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// A line longer than PIPE_BUF that the pipe could hold whole is begun only
// once there is room for all of it; one longer than the pipe goes in parts,
// and after one cut short by an interruption nothing more is written.
TEST_F(LineWriterTest, APipeGetsALineWholeOrNothingOfItWhenInterrupted) {
  struct Row {
    const char* name;
    std::size_t size;
    bool partOfItOut;  // when the interruption comes
  };
  const Row rows[] = {{"9000 bytes, the pipe holds 16384", 9000, false},
                      {"40000 bytes, more than the pipe holds", 40000, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 16384), 16384);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    const std::string before(12000, '#');
    ASSERT_EQ(::write(fds[1], before.data(), before.size()), 12000);
    const Interruptions interruptions;
    std::unique_ptr<LineWriter> writer = LineWriter::shared(fds[1], interruptions.fd);
    Written outcome = Written::whole;
    std::thread writing([&] { outcome = writer->write(line('a', row.size)); });
    // Long enough for a writer that does not wait for room to fill the pipe.
    std::this_thread::sleep_for(200ms);
    int unread = 0;
    ASSERT_EQ(::ioctl(fds[0], FIONREAD, &unread), 0);
    EXPECT_EQ(unread > 12000, row.partOfItOut) << unread << " bytes in the pipe";
    interruptions.interrupt();
    writing.join();
    EXPECT_EQ(outcome, Written::interrupted);

    std::string received = drain(fds[0]);
    writer->stopWaiting();
    EXPECT_EQ(writer->write(line('b', 10)), row.partOfItOut ? Written::dropped : Written::whole);
    received += drain(fds[0]);
    EXPECT_EQ(received.substr(0, 12000), before);
    const std::string after = received.substr(12000);
    if (row.partOfItOut)
      EXPECT_EQ(after.find_first_not_of('a'), std::string::npos) << after.size() << " bytes";
    else
      EXPECT_EQ(after, line('b', 10));
    writer.reset();
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// Lines from several threads at once (an uncaught exception's event from a
// worker thread while the main loop writes) never interleave.
TEST_F(LineWriterTest, LinesFromSeveralThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string received;
  std::thread reader([&] { received = readAll(fds[0]); });
  {
    std::unique_ptr<LineWriter> writer = LineWriter::shared(fds[1], -1);
    std::vector<std::thread> writers;
    for (char c : {'a', 'b', 'c', 'd'})
      writers.emplace_back([&writer, c] {
        for (int i = 0; i < 50; ++i) EXPECT_EQ(writer->write(line(c, 30000)), Written::whole);
      });
    for (std::thread& t : writers) t.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_EQ(received.size(), 4u * 50 * 30000);
  for (std::size_t at = 0; at < received.size(); at += 30000)
    ASSERT_EQ(received.substr(at, 30000), line(received[at], 30000)) << "line at " << at;
}

TEST_F(LineWriterTest, ANonBlockingPipeThatFillsStillGetsEveryLineWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  // The reader starts late, so the first line fills the pipe long before it
  // is all written; the second comes once the reader has caught up.
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(200ms);
    received = readAll(fds[0]);
  });
  const std::string first = line('a', 20000), second = line('b', 10);
  LineWriter writer(fds[1], -1);
  EXPECT_EQ(writer.write(first), Written::whole);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(writer.write(second), Written::whole);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received.size(), first.size() + second.size());
  EXPECT_TRUE(received == first + second) << "torn or glued at " << received.find('b');
}

TEST_F(LineWriterTest, AfterAReaderTookAFewBytesAndLeftNothingMoreIsWritten) {
  // A FIFO, so that a second reader can look at what follows the failure.
  char dir[] = "/tmp/line-writer-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/out";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread firstReader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char few[5];
    EXPECT_EQ(::read(fd, few, sizeof few), 5);
    ::close(fd);
  });
  const int out = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(out, 0);
  LineWriter writer(out, -1);
  // More than the pipe holds: the write is cut short when the reader goes.
  EXPECT_EQ(writer.write(line('a', 200000)), Written::dropped);
  firstReader.join();

  const int secondReader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(secondReader, 0);
  ASSERT_EQ(::fcntl(secondReader, F_SETFL, 0), 0);
  // What the first reader left of the torn line is still in the FIFO; the
  // line written after the failure must not follow it.
  std::string rest;
  std::thread drain([&] { rest = readAll(secondReader); });
  EXPECT_EQ(writer.write(line('b', 10)), Written::dropped);
  ::close(out);
  drain.join();
  ::close(secondReader);
  EXPECT_EQ(rest.find_first_not_of('a'), std::string::npos)
      << "after " << rest.find_first_not_of('a')
      << " bytes: " << rest.substr(std::min(rest.size(), rest.find_first_not_of('a')));
  ::unlink(fifo.c_str());
  ::rmdir(dir);
}

TEST_F(LineWriterTest, SignalsDuringAWriteNeitherTearNorRepeatIt) {
  // A handler without SA_RESTART: a signal that hits the blocked write makes
  // it return short, or fail with EINTR when nothing had been written yet.
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    // Slowly, so that the writer blocks again and again.
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<bool> writing{true};
  const pthread_t writerThread = ::pthread_self();
  std::thread interrupter([&] {
    while (writing) {
      ::pthread_kill(writerThread, SIGUSR1);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::string text;
  for (int i = 0; i < 200000; ++i) text += static_cast<char>('a' + i % 26);
  text += "\n";
  LineWriter writer(fds[1], -1);
  EXPECT_EQ(writer.write(text), Written::whole);
  EXPECT_EQ(writer.write("{\"progress\":1}\n"), Written::whole);
  writing = false;
  interrupter.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(received == text + "{\"progress\":1}\n") << "got " << received.size() << " bytes";
}

}  // namespace
}  // namespace clipwright::linux_platform
