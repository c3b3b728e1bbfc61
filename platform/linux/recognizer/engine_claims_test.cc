// The engine's claiming loop in process, on real speech, with whisper-tiny:
// each window goes to exactly one reader of the stream and out as soon as
// it is decoded, its words depend neither on the read sizes nor on how many
// read at once, a read error passes through unchanged, and a load that runs
// out of descriptors says so rather than blaming the model's files.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/recognizer/whisper_engine.h"
#include "platform/linux/speech/recognizer_test_support.h"

namespace clipwright::linux_platform {
namespace {

using namespace speech_testing;
using speech::RecognizedWord;
using speech::WhisperEngine;

std::vector<Word> wordsOfWindows(
    const std::map<std::uint64_t, std::vector<RecognizedWord>>& windows) {
  std::vector<Word> words;
  for (const auto& [index, window] : windows)
    for (const RecognizedWord& w : window)
      words.push_back(Word{w.text, w.startFrame, std::int64_t{w.endFrame} + 1, w.confidence});
  return words;
}

// The claiming loop on `count` freshly loaded engines at once, each reading
// its own copy of `samples` in reads of `pattern`: the claimed windows by
// index. Checks that every window went to exactly one engine and that all
// of them counted the same windows.
std::map<std::uint64_t, std::vector<RecognizedWord>> claimingLoops(
    const std::vector<std::int16_t>& samples, unsigned count,
    std::vector<std::size_t> pattern = {4096}) {
  std::vector<std::unique_ptr<WhisperEngine>> engines;
  for (unsigned i = 0; i < count; ++i) engines.push_back(WhisperEngine::load(tinyModel()));
  std::atomic<std::uint64_t> next{0};
  std::mutex mutex;
  std::map<std::uint64_t, std::vector<RecognizedWord>> claimed;
  std::vector<std::uint64_t> windows(count, 0);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      MemoryAudio audio(samples);
      audio.pattern = pattern;
      engines[i]->decodeClaiming(
          [&](std::int16_t* out, std::size_t n) { return audio.read16kMono(out, n); }, next,
          [&](std::uint64_t index, std::vector<RecognizedWord> words) {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(claimed.emplace(index, std::move(words)).second)
                << "claimed twice: " << index;
          },
          windows[i], nullptr);
    });
  for (std::thread& t : threads) t.join();
  for (std::uint64_t w : windows) EXPECT_EQ(w, windows.front()) << "engines disagree";
  EXPECT_EQ(claimed.size(), windows.front());
  EXPECT_EQ(next.load(), windows.front());
  return claimed;
}

TEST_F(RecognizerTest, ReadSizesAndReadersAtOnceDoNotChangeTheWords) {
  const std::vector<std::int16_t> samples = librivoxRounds(2);
  const std::vector<Word> reference = wordsOfWindows(claimingLoops(samples, 1));
  ASSERT_FALSE(reference.empty());
  {
    SCOPED_TRACE("odd read sizes");
    expectIdentical(wordsOfWindows(claimingLoops(samples, 1, {1, 2047, 5000, 333})), reference);
  }
  {
    SCOPED_TRACE("two engines on one counter");
    const auto claimed = claimingLoops(samples, 2, {160});
    EXPECT_GE(claimed.size(), 2u);
    expectIdentical(wordsOfWindows(claimed), reference);
  }
}

TEST_F(RecognizerTest, ClaimingHandsOutEachWindowInOrderAsSoonAsItIsDecoded) {
  // The reader notes, at the end of the stream, what was handed out before:
  // the first window must have been.
  const std::unique_ptr<WhisperEngine> engine = WhisperEngine::load(tinyModel());
  std::atomic<std::uint64_t> next{0};
  MemoryAudio audio(librivoxRounds(2));
  std::vector<std::uint64_t> handedOut;
  std::size_t beforeEnd = 0;
  audio.atEnd = [&] { beforeEnd = handedOut.size(); };
  std::uint64_t windows = 0;
  const std::optional<std::int64_t> samples = engine->decodeClaiming(
      [&](std::int16_t* out, std::size_t n) { return audio.read16kMono(out, n); }, next,
      [&](std::uint64_t index, std::vector<RecognizedWord>) { handedOut.push_back(index); },
      windows, nullptr);
  EXPECT_EQ(samples, audio.length());
  EXPECT_GE(windows, 2u);
  EXPECT_GE(beforeEnd, 1u);
  ASSERT_EQ(handedOut.size(), windows);
  for (std::uint64_t i = 0; i < windows; ++i) EXPECT_EQ(handedOut[i], i);
}

TEST_F(RecognizerTest, ReadFailurePassesThroughUnchangedAndSaysWhere) {
  const std::unique_ptr<WhisperEngine> engine = WhisperEngine::load(tinyModel());
  const std::vector<std::int16_t> samples = librivoxRounds(2);
  std::atomic<std::uint64_t> next{0};
  MemoryAudio audio(samples);
  audio.failAfter = samples.size() - 16000;  // in the last window
  std::uint64_t windows = 0;
  try {
    engine->decodeClaiming(
        [&](std::int16_t* out, std::size_t n) { return audio.read16kMono(out, n); }, next,
        [](std::uint64_t, std::vector<RecognizedWord>) {}, windows, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), kAudioDomain);
    EXPECT_EQ(error.code(), 77);
    EXPECT_EQ(error.localizedDescription(), "cannot decode audio file \"memory\": corrupt frame");
  }
  // It names the window it was in: past the first.
  EXPECT_GE(windows, 2u);
}

TEST_F(RecognizerTest, LoadWithoutFreeDescriptorsSaysSo) {
  // In a child whose descriptor limit leaves `free` descriptors: the load
  // either works or says that descriptors ran out, never that the model's
  // files were damaged.
  for (int free : {0, 1, 2}) {
    SCOPED_TRACE(std::to_string(free) + " free descriptors");
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Nothing open but 0..2 and the pipe on 3.
      if (::dup2(pipe[1], 3) != 3) ::_exit(1);
      ::close_range(4, ~0u, 0);
      rlimit before{};
      ::getrlimit(RLIMIT_NOFILE, &before);
      const rlimit r{static_cast<rlim_t>(4 + free), before.rlim_max};
      std::string message = "loaded";
      if (::setrlimit(RLIMIT_NOFILE, &r) != 0) message = "setrlimit failed";
      try {
        WhisperEngine::load(tinyModel());
        ::setrlimit(RLIMIT_NOFILE, &before);
      } catch (...) {
        // The sanitizers need descriptors to look at the exception.
        ::setrlimit(RLIMIT_NOFILE, &before);
        try {
          throw;
        } catch (const Error& error) {
          message = error.localizedDescription();
        }
      }
      (void)!::write(3, message.data(), message.size());
      ::_exit(0);
    }
    ::close(pipe[1]);
    std::string message;
    char buffer[1024];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
      message.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    ::waitpid(pid, nullptr, 0);
    if (message != "loaded") {
      EXPECT_EQ(message.rfind("cannot load the en-US model from \"" + tinyModelDir() + "\": ", 0),
                0u)
          << message;
      EXPECT_NE(message.find("Too many open files"), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace clipwright::linux_platform
