// The decoder loops in process, on real speech: the sequential loop is the
// reference and gives the engine's command line words, and the claiming
// loop, on several decoders at once, must give its words to the last bit.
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

#include "platform/linux/speech/decoder.h"
#include "platform/linux/speech/recognizer_test_support.h"

namespace clipwright::linux_platform {
namespace {

using namespace speech_testing;
using speech::Decoder;
using speech::RecognizedWord;

// Words of the utterances a loop handed out, frames at 100 per second, end
// exclusive.
std::vector<Word> wordsOfUtterances(const std::vector<std::vector<RecognizedWord>>& utterances) {
  std::vector<Word> words;
  for (const auto& utterance : utterances)
    for (const RecognizedWord& w : utterance)
      words.push_back(Word{w.text, w.startFrame, std::int64_t{w.endFrame} + 1, w.confidence});
  return words;
}

// The reference: the sequential loop of a freshly loaded decoder.
std::vector<std::vector<RecognizedWord>> sequentialLoop(DecodedAudioFile& audio) {
  std::unique_ptr<Decoder> decoder = Decoder::load(*debianEnglishModel());
  std::vector<std::vector<RecognizedWord>> utterances;
  decoder->decode(
      [&](std::int16_t* out, std::size_t n) { return audio.read16kMono(out, n); },
      [&](std::vector<RecognizedWord> words) { utterances.push_back(std::move(words)); });
  return utterances;
}

// The claiming loop on `count` freshly loaded decoders at once, each reading
// its own copy of `samples` in reads of `pattern`; the claimed utterances
// with words, by index. Checks that every utterance went to exactly one.
std::vector<std::vector<RecognizedWord>> claimingLoops(const std::vector<std::int16_t>& samples,
                                                       unsigned count,
                                                       std::vector<std::size_t> pattern = {4096}) {
  std::vector<std::unique_ptr<Decoder>> decoders;
  for (unsigned i = 0; i < count; ++i) decoders.push_back(Decoder::load(*debianEnglishModel()));
  std::atomic<std::uint64_t> next{0};
  std::mutex mutex;
  std::map<std::uint64_t, std::vector<RecognizedWord>> claimed;
  std::vector<std::uint64_t> utterances(count, 0);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      MemoryAudio audio(samples);
      audio.pattern = pattern;
      decoders[i]->decodeClaiming(
          [&](std::int16_t* out, std::size_t n) { return audio.read16kMono(out, n); }, next,
          [&](std::uint64_t index, std::vector<RecognizedWord> words) {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(claimed.emplace(index, std::move(words)).second)
                << "claimed twice: " << index;
          },
          utterances[i]);
    });
  for (std::thread& t : threads) t.join();
  for (std::uint64_t u : utterances) EXPECT_EQ(u, utterances.front()) << "decoders disagree";
  EXPECT_EQ(claimed.size(), utterances.front());
  EXPECT_EQ(next.load(), utterances.front());
  std::vector<std::vector<RecognizedWord>> withWords;
  for (auto& [index, words] : claimed)
    if (!words.empty()) withWords.push_back(std::move(words));
  return withWords;
}

TEST_F(RecognizerTest, BothLoopsGiveTheEngineCommandLineWordsWhateverTheReadSizes) {
  // The engine sees 2048-sample chunks whatever sizes the reader returns;
  // where an utterance ends depends on it, so the fixture has two.
  const std::vector<std::int16_t> samples = twoSentences();
  const std::vector<Word> engine = engineCliWords(twoSentencesWav());
  const std::vector<std::vector<std::size_t>> patterns = {{1, 2047, 5000, 333}, {160}, {100000}};
  for (const auto& pattern : patterns) {
    SCOPED_TRACE("first read size " + std::to_string(pattern.front()));
    MemoryAudio audio(samples);
    audio.pattern = pattern;
    const auto utterances = sequentialLoop(audio);
    EXPECT_GE(utterances.size(), 2u);
    expectSameWords(wordsOfUtterances(utterances), engine);
  }
  const std::vector<Word> reference = [&] {
    MemoryAudio audio(samples);
    return wordsOfUtterances(sequentialLoop(audio));
  }();
  // Three claiming loops at once give the reference's words to the last bit
  // of their confidences. (One alone is what the recognizer runs with one
  // worker, through the tool.)
  expectIdentical(wordsOfUtterances(claimingLoops(samples, 3, {1, 2047, 5000, 333})), reference);
}

TEST_F(RecognizerTest, ClaimingLoopHandsOutEachUtteranceWhenItEnds) {
  // The reader notes, at the end of the stream, what was handed out before:
  // the first sentence must have been.
  std::unique_ptr<Decoder> decoder = Decoder::load(*debianEnglishModel());
  std::atomic<std::uint64_t> next{0};
  MemoryAudio audio(twoSentences());
  std::vector<std::uint64_t> handedOut;
  std::size_t beforeEnd = 0;
  audio.atEnd = [&] { beforeEnd = handedOut.size(); };
  std::uint64_t utterances = 0;
  decoder->decodeClaiming(
      [&](std::int16_t* out, std::size_t n) { return audio.read16kMono(out, n); }, next,
      [&](std::uint64_t index, std::vector<RecognizedWord>) { handedOut.push_back(index); },
      utterances);
  EXPECT_GE(beforeEnd, 1u);
  ASSERT_EQ(handedOut.size(), utterances);
  for (std::uint64_t i = 0; i < utterances; ++i) EXPECT_EQ(handedOut[i], i);
}

TEST_F(RecognizerTest, ReadFailurePassesThroughBothLoopsUnchanged) {
  const std::vector<std::int16_t> samples = twoSentences();
  const std::size_t inSecondSentence = samples.size() - 16000;
  auto expectReadError = [](const std::function<void()>& run) {
    try {
      run();
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), kAudioDomain);
      EXPECT_EQ(error.code(), 77);
      EXPECT_EQ(error.localizedDescription(), "cannot decode audio file \"memory\": corrupt frame");
    }
  };
  {
    SCOPED_TRACE("sequential");
    MemoryAudio audio(samples);
    audio.failAfter = inSecondSentence;
    expectReadError([&] { sequentialLoop(audio); });
  }
  {
    SCOPED_TRACE("claiming");
    std::unique_ptr<Decoder> decoder = Decoder::load(*debianEnglishModel());
    std::atomic<std::uint64_t> next{0};
    MemoryAudio audio(samples);
    audio.failAfter = inSecondSentence;
    std::uint64_t utterances = 0;
    expectReadError([&] {
      decoder->decodeClaiming(
          [&](std::int16_t* out, std::size_t n) { return audio.read16kMono(out, n); }, next,
          [](std::uint64_t, std::vector<RecognizedWord>) {}, utterances);
    });
    // It names the utterance it was in: past the first sentence.
    EXPECT_GE(utterances, 2u);
  }
}

TEST_F(RecognizerTest, LoadWithoutFreeDescriptorsSaysSo) {
  // In a child whose descriptor limit leaves `free` descriptors: the load
  // either works or says that descriptors ran out, never that the model's
  // files were rejected.
  // (Beyond that the load gets past the engine and the sanitizers' own
  // checks are what runs out of descriptors.)
  for (int free : {0, 1}) {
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
        Decoder::load(*debianEnglishModel());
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
    if (message != "loaded")
      EXPECT_EQ(message, "cannot load the en-US model from \"" +
                             debianEnglishModel()->acousticModelDir + "\": Too many open files");
  }
}

}  // namespace
}  // namespace clipwright::linux_platform
