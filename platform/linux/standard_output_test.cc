#include "platform/linux/standard_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace clipwright::linux_platform {
namespace {

using namespace std::chrono_literals;

// Reads `fd` until end of file.
std::string readAll(int fd) {
  std::string all;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return all;
    all.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string line(char fill, std::size_t size) { return std::string(size - 1, fill) + "\n"; }

class LineWriterTest : public ::testing::Test {
protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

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
  LineWriter writer(fds[1]);
  EXPECT_TRUE(writer.write(first));
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(writer.write(second));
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
  LineWriter writer(out);
  // More than the pipe holds: the write is cut short when the reader goes.
  EXPECT_FALSE(writer.write(line('a', 200000)));
  firstReader.join();

  const int secondReader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(secondReader, 0);
  ASSERT_EQ(::fcntl(secondReader, F_SETFL, 0), 0);
  // What the first reader left of the torn line is still in the FIFO; the
  // line written after the failure must not follow it.
  std::string rest;
  std::thread drain([&] { rest = readAll(secondReader); });
  EXPECT_FALSE(writer.write(line('b', 10)));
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
  LineWriter writer(fds[1]);
  EXPECT_TRUE(writer.write(text));
  EXPECT_TRUE(writer.write("{\"progress\":1}\n"));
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
