// One PocketSphinx decoder with one model loaded (the recognizer's engine
// for PocketSphinx models), and the decode loop that turns a stream of 16 kHz mono samples into one
// result per utterance. Internal to the speech piece.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "platform/linux/error_codes.h"
#include "platform/linux/model_inventory.h"
#include "platform/linux/speech/engine.h"
#include "platform/linux/speech/recognized_words.h"
#include "platform/platform.h"

struct ps_decoder_s;

namespace clipwright::linux_platform::speech {

class Decoder final : public Engine {
public:
  // Loads `model`. Throws Error(kSpeechDomain, kModelLoadFailed) with the
  // model's tag and path when its files are missing or the engine rejects
  // them.
  static std::unique_ptr<Decoder> load(const InstalledModel& model);
  ~Decoder() override;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  std::int32_t frameRate() const override { return frameRate_; }

  // Reads samples through `read` (the contract of read16kMono) until it
  // returns 0 and feeds them to the engine in chunks of exactly 2048 samples
  // counted from the start, the way pocketsphinx_continuous reads a file, so
  // that the words are the same as that program's. Each utterance that yields
  // words is handed to `onUtterance` as soon as it ends. Returns the number
  // of samples read. Errors thrown by `read` pass through unchanged; the
  // decoder stays usable. The recognizer runs decodeClaiming(); this loop is
  // the reference its words are held against.
  using UtteranceFn = std::function<void(std::vector<RecognizedWord>)>;
  std::int64_t decode(const ReadFn& read, const UtteranceFn& onUtterance);

  // Whether decodeClaiming can replay utterances it does not claim; without
  // it only one decoder may read a stream.
  bool canReplay() const override { return canReplay_; }

  // The same loop as decode(), for several decoders reading the same stream
  // at once, each from sample 0: at the start of each utterance a decoder
  // claims it if `nextUnclaimed` still names it (a compare-and-swap, so each
  // utterance goes to exactly one decoder) and decodes it with the language
  // model; an utterance claimed by another is replayed through a one-word
  // grammar, which is about a hundred times cheaper and leaves the front end
  // (voice detector, cepstral mean) exactly where a full decode would. So
  // every utterance gets the words decode() would give it. Each claimed
  // utterance, with words or none, goes to `onClaimed` with its 0-based
  // index as soon as it ends. Returns the samples read; none when `retire`
  // (asked before each claim after the first) told the decoder to stop, once
  // every utterance it claimed was handed over. `utterances` counts the
  // utterances seen so far, the current one included, so that after an
  // error thrown by `read` (which passes through unchanged) it names where
  // the stream failed. Without canReplay() the decoder must be the only one
  // on `nextUnclaimed`.
  std::optional<std::int64_t> decodeClaiming(
      const ReadFn& read, std::atomic<std::uint64_t>& nextUnclaimed, const ClaimedFn& onClaimed,
      std::uint64_t& utterances, const std::function<bool()>& retire = nullptr) override;

private:
  Decoder(ps_decoder_s* ps, std::string tag, std::int32_t frameRate,
          std::unordered_set<std::string> fillers, bool canReplay);
  void useSearch(bool claimed);
  std::vector<RecognizedWord> utteranceWords();

  ps_decoder_s* ps_;
  std::string tag_;
  std::int32_t frameRate_;
  std::unordered_set<std::string> fillers_;  // silence and filler words
  bool canReplay_;
};

}  // namespace clipwright::linux_platform::speech
