// What a recognizer's workers run: a loaded model, shared by every worker
// forked from the recognizer, that reads a stream of 16 kHz mono samples
// from sample 0 and cuts it into windows that depend on the stream alone.
// At each window a worker claims it with a compare-and-swap on the pass's
// shared counter and decodes it if it won; so each window is decoded once,
// and its words never depend on the worker count. The pass and its workers
// know the engine through this seam alone (whisper_engine.h is the one
// behind it), so that they build without the network's headers. Internal to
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
#include "platform/linux/frames/recognized_words.h"

namespace clipwright::linux_platform::speech {

class Engine {
public:
  virtual ~Engine() = default;

  // The frames the words' times count, per second.
  virtual std::int32_t frameRate() const = 0;

  // How many windows a stream of `seconds` is about to be cut into. A pass
  // with fewer windows than CPUs gives each worker the CPUs its windows
  // leave free, as threads (startWorker): the engine's words do not depend
  // on its thread count (whisper/parallel.h).
  virtual std::optional<std::uint64_t> stretchesFor(double seconds) const = 0;

  // Before each pass, in the recognizer (its workers are forked after): the
  // pass's tag, which its messages name, and its language, the model's code
  // of it. The error when the model does not know the language: the pass
  // fails with it.
  virtual std::optional<Error> startPass(const std::string& tag, const std::string& language) = 0;

  // Before a pass, after startPass: the languages of later passes whose
  // words this pass computes alongside its own, from the same windows (the
  // encoder, the costly part of a window, does not depend on the language),
  // in lane order from 1. Each claimed window's words in each lane, with
  // words or none, go to `onLane` before the window goes to
  // decodeClaiming's `onClaimed`. Every language must be one startPass
  // accepts.
  using LaneFn =
      std::function<void(std::uint32_t lane, std::uint64_t index, std::vector<RecognizedWord>)>;
  virtual void startLanes(std::vector<std::string> languages, LaneFn onLane) = 0;

  // In a worker, once, right after it was forked: how many threads its
  // arithmetic may use. The words never depend on it.
  virtual void startWorker(unsigned threads) = 0;

  // Reads samples through `read` (the contract of read16kMono) until it
  // returns 0. At each window it claims the window if `nextUnclaimed` still
  // names it and decodes it; each claimed window, with words or none, goes
  // to `onClaimed` with its 0-based index as soon as it is decoded. Returns
  // the samples read; none when `retire` (asked before each claim after the
  // first) told it to stop, once every window it claimed was handed over.
  // `windows` counts the windows seen so far, the current one included (at
  // the end: all of them), so that after an error thrown by `read` (which
  // passes through unchanged) it names where the stream failed.
  using ReadFn = std::function<std::size_t(std::int16_t*, std::size_t)>;
  using ClaimedFn = std::function<void(std::uint64_t index, std::vector<RecognizedWord>)>;
  virtual std::optional<std::int64_t> decodeClaiming(
      const ReadFn& read, std::atomic<std::uint64_t>& nextUnclaimed, const ClaimedFn& onClaimed,
      std::uint64_t& windows, const std::function<bool()>& retire = nullptr) = 0;
};

}  // namespace clipwright::linux_platform::speech
