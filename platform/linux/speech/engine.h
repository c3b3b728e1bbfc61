// What a recognizer's workers run, whichever engine reads the model: a
// loaded model, shared by every worker forked from the recognizer, that
// reads a stream of 16 kHz mono samples from sample 0 and cuts it into
// stretches (PocketSphinx's utterances, Whisper's windows) that depend on the
// stream alone. At each stretch a worker claims it with a compare-and-swap on
// the pass's shared counter and decodes it if it won; so each stretch is
// decoded once, and its words never depend on the worker count. Internal to
// the recognizer executable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/linux/speech/recognized_words.h"

namespace clipwright::linux_platform::speech {

class Engine {
public:
  virtual ~Engine() = default;

  // The frames the words' times count, per second.
  virtual std::int32_t frameRate() const = 0;

  // Whether several workers may read one stream at once; without it a pass
  // runs one worker.
  virtual bool canReplay() const = 0;

  // How many stretches a stream of `seconds` is about to be cut into, for
  // an engine whose worker can use several threads (startWorker); none for
  // one that uses one thread. A pass with fewer stretches than CPUs gives
  // each worker the CPUs its stretches leave free. Only for an engine whose
  // words do not depend on its thread count (the Whisper engine's threads
  // compute blocks that do not: whisper/parallel.h).
  virtual std::optional<std::uint64_t> stretchesFor(double seconds) const {
    (void)seconds;
    return std::nullopt;
  }

  // Before each pass, in the recognizer (its workers are forked after): the
  // pass's tag, which its messages name, and its language, the model's code
  // of it. An engine whose model serves one language (PocketSphinx: one
  // recognizer per locale) ignores them. The error when the model does not
  // know the language: the pass fails with it.
  virtual std::optional<Error> startPass(const std::string& tag, const std::string& language) {
    (void)tag, (void)language;
    return std::nullopt;
  }

  // Before a pass, after startPass: the languages of later passes whose
  // words this pass computes alongside its own, from the same stretches
  // (an engine whose costly part of a stretch does not depend on the
  // language: Whisper's encoder), in lane order from 1. Each claimed
  // stretch's words in each lane, with words or none, go to `onLane` before
  // the stretch goes to decodeClaiming's `onClaimed`. Every language must be
  // one startPass accepts. An engine that cannot share its stretches takes
  // no lanes (the default), and its passes run in turn.
  using LaneFn =
      std::function<void(std::uint32_t lane, std::uint64_t index, std::vector<RecognizedWord>)>;
  virtual bool sharesStretches() const { return false; }
  virtual void startLanes(std::vector<std::string> languages, LaneFn onLane) {
    (void)languages, (void)onLane;
  }

  // In a worker, once, right after it was forked: how many threads its
  // arithmetic may use. The words never depend on it.
  virtual void startWorker(unsigned threads) { (void)threads; }

  // Reads samples through `read` (the contract of read16kMono) until it
  // returns 0. At each stretch it claims the stretch if `nextUnclaimed`
  // still names it and decodes it; each claimed stretch, with words or none,
  // goes to `onClaimed` with its 0-based index as soon as it is decoded.
  // Returns the samples read; none when `retire` (asked before each claim
  // after the first) told it to stop, once every stretch it claimed was
  // handed over. `stretches` counts the stretches seen so far, the current
  // one included (at the end: all of them), so that after an error thrown by
  // `read` (which passes through unchanged) it names where the stream
  // failed.
  using ReadFn = std::function<std::size_t(std::int16_t*, std::size_t)>;
  using ClaimedFn = std::function<void(std::uint64_t index, std::vector<RecognizedWord>)>;
  virtual std::optional<std::int64_t> decodeClaiming(
      const ReadFn& read, std::atomic<std::uint64_t>& nextUnclaimed, const ClaimedFn& onClaimed,
      std::uint64_t& stretches, const std::function<bool()>& retire = nullptr) = 0;
};

}  // namespace clipwright::linux_platform::speech
