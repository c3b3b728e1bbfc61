#include "platform/linux/speech/decoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/fsg_model.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/linux/error_codes.h"
#include "platform/linux/speech/engine_logging.h"
#include "platform/linux/speech/model_checks.h"
#include "platform/linux/speech/recognizer_protocol.h"

namespace clipwright::linux_platform::speech {

namespace {

// pocketsphinx_continuous reads its input in blocks of this many samples.
constexpr std::size_t kChunkSamples = 2048;

// The words of a filler dictionary: the first field of every line that is
// not a comment.
std::unordered_set<std::string> fillerWords(const char* path) {
  std::unordered_set<std::string> words{"<s>", "</s>", "<sil>"};
  if (path == nullptr) return words;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    if (fields >> word && word.rfind("##", 0) != 0) words.insert(word);
  }
  return words;
}

// The search that decodes with the language model, and the one that replays.
constexpr const char* kModelSearch = "_default";
constexpr const char* kReplaySearch = "skip";

// A word of the dictionary that a grammar can name: the first entry made of
// ASCII letters only. Empty when there is none.
std::string grammarWord(const std::string& dictionary) {
  std::ifstream in(dictionary);
  std::string line;
  while (std::getline(in, line)) {
    const std::string word = line.substr(0, line.find_first_of(" \t"));
    if (!word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        }))
      return word;
  }
  return {};
}

// Reads the stream in chunks of kChunkSamples: each full unless the stream
// ends inside it, so that every decoder of one stream cuts it the same way.
class ChunkReader {
public:
  explicit ChunkReader(const Decoder::ReadFn& read) : read_(read) {}
  std::size_t next(std::int16_t* chunk) {
    std::size_t n = 0;
    while (n < kChunkSamples && !ended_) {
      const std::size_t got = read_(chunk + n, kChunkSamples - n);
      if (got == 0)
        ended_ = true;
      else
        n += std::min(got, kChunkSamples - n);
    }
    return n;
  }

private:
  const Decoder::ReadFn& read_;
  bool ended_ = false;
};

Error decodeError(const std::string& tag, const std::string& cause) {
  return Error(kSpeechDomain, kDecodeFailed,
               "cannot recognize speech with the " + tag + " model: " + cause);
}

#ifdef CLIPWRIGHT_TEST_HOOKS
// Test builds only: every utterance from CLIPWRIGHT_SPEECH_TEST_DECODE_FAILS_FROM
// on fails as soon as a decoder claims it, as an engine failure would; the
// first of them only once the next one has been claimed (or 5 s have gone
// by, as they do for a decoder on its own) and a moment later, so that with
// several workers a later utterance fails first.
void failClaimedForTest(const std::string& tag, std::uint64_t index,
                        const std::atomic<std::uint64_t>& nextUnclaimed) {
  const char* from = std::getenv("CLIPWRIGHT_SPEECH_TEST_DECODE_FAILS_FROM");
  if (from == nullptr) return;
  const std::uint64_t first = std::strtoull(from, nullptr, 10);
  if (index < first) return;
  if (index == first) {
    for (int i = 0; i < 500 && nextUnclaimed.load() <= index + 1; ++i) ::usleep(10 * 1000);
    ::usleep(200 * 1000);
  }
  throw decodeError(tag, "utterance " + std::to_string(index) + " failed for the test");
}
#endif

}  // namespace

std::unique_ptr<Decoder> Decoder::load(const InstalledModel& model) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { silenceEngineLogging(); });

  checkModelFiles(model);

  // The options pocketsphinx_continuous uses by default, apart from the model.
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acousticModelDir.c_str(),
                                 "-lm", model.languageModel.c_str(), "-dict",
                                 model.dictionary.c_str(), static_cast<const char*>(nullptr));
  if (config == nullptr) throw modelLoadError(model, "the engine rejected its options");
  errno = 0;
  ps_decoder_t* ps = ps_init(config);
  const int loadErrno = errno;
  cmd_ln_free_r(config);  // the decoder keeps its own reference
  if (ps == nullptr)
    throw modelLoadError(model, isSystemCause(loadErrno) ? systemMessage(loadErrno)
                                                         : "the engine rejected the model files");

  cmd_ln_t* used = ps_get_config(ps);
  const auto frameRate = static_cast<std::int32_t>(cmd_ln_int32_r(used, "-frate"));
  const char* fdict = cmd_ln_str_r(used, "_fdict");
  if (fdict == nullptr) fdict = cmd_ln_str_r(used, "-fdict");
  std::unordered_set<std::string> fillers = fillerWords(fdict);
  if (frameRate <= 0) {
    ps_free(ps);
    throw modelLoadError(model, "the frame rate is not positive");
  }
  // The replay search: a grammar of one word, built directly (the engine's
  // JSGF parser leaks). Adding it leaves the language model search active.
  bool canReplay = false;
  if (const std::string word = grammarWord(model.dictionary); !word.empty()) {
    fsg_model_t* fsg = fsg_model_init(kReplaySearch, ps_get_logmath(ps),
                                      static_cast<float>(cmd_ln_float_r(used, "-lw")), 2);
    if (fsg != nullptr) {
      fsg->start_state = 0;
      fsg->final_state = 1;
      const int wid = fsg_model_word_add(fsg, word.c_str());
      if (wid >= 0) {
        fsg_model_trans_add(fsg, 0, 1, 0, wid);
        canReplay = ps_set_fsg(ps, kReplaySearch, fsg) == 0;
      }
      fsg_model_free(fsg);  // the search keeps its own reference
    }
  }
  return std::unique_ptr<Decoder>(
      new Decoder(ps, model.tag, frameRate, std::move(fillers), canReplay));
}

Decoder::Decoder(ps_decoder_s* ps, std::string tag, std::int32_t frameRate,
                 std::unordered_set<std::string> fillers, bool canReplay)
    : ps_(ps),
      tag_(std::move(tag)),
      frameRate_(frameRate),
      fillers_(std::move(fillers)),
      canReplay_(canReplay) {}

Decoder::~Decoder() { ps_free(ps_); }

std::vector<RecognizedWord> Decoder::utteranceWords() {
  // The hypothesis is asked for first, as pocketsphinx_continuous does, so
  // the segments come from the same best-path search as that program's.
  ps_get_hyp(ps_, nullptr);
  logmath_t* logmath = ps_get_logmath(ps_);
  std::vector<RecognizedWord> words;
  // Iterated to its end, where the engine frees the iterator.
  for (ps_seg_t* seg = ps_seg_iter(ps_); seg != nullptr; seg = ps_seg_next(seg)) {
    const char* raw = ps_seg_word(seg);
    if (raw == nullptr) continue;
    const std::string text = withoutPronunciationSuffix(raw);
    if (text.empty() || fillers_.contains(raw) || fillers_.contains(text)) continue;
    int startFrame = 0, endFrame = 0;
    ps_seg_frames(seg, &startFrame, &endFrame);
    const double confidence =
        std::clamp(logmath_exp(logmath, ps_seg_prob(seg, nullptr, nullptr, nullptr)), 0.0, 1.0);
    words.push_back(RecognizedWord{text, startFrame, endFrame, confidence});
  }
  return words;
}

std::int64_t Decoder::decode(const ReadFn& read, const UtteranceFn& onUtterance) {
  std::int16_t chunk[kChunkSamples];
  ChunkReader chunks(read);
  auto fill = [&] { return chunks.next(chunk); };

  if (ps_start_utt(ps_) < 0) throw decodeError(tag_, "cannot start an utterance");
  std::int64_t total = 0;
  bool uttStarted = false;
  try {
    for (;;) {
      const std::size_t n = fill();
      if (n == 0) break;
      if (ps_process_raw(ps_, chunk, n, FALSE, FALSE) < 0)
        throw decodeError(tag_,
                          "the engine rejected the samples after sample " + std::to_string(total));
      total += static_cast<std::int64_t>(n);
      // An utterance ends when the engine's voice detector falls after
      // having risen.
      if (ps_get_in_speech(ps_)) {
        uttStarted = true;
      } else if (uttStarted) {
        ps_end_utt(ps_);
        std::vector<RecognizedWord> words = utteranceWords();
        if (ps_start_utt(ps_) < 0) throw decodeError(tag_, "cannot start an utterance");
        uttStarted = false;
        if (!words.empty()) onUtterance(std::move(words));
      }
    }
  } catch (...) {
    ps_end_utt(ps_);
    throw;
  }
  ps_end_utt(ps_);
  if (uttStarted) {
    std::vector<RecognizedWord> words = utteranceWords();
    if (!words.empty()) onUtterance(std::move(words));
  }
  return total;
}

void Decoder::useSearch(bool claimed) {
  if (!canReplay_) return;  // only the model search exists
  if (ps_set_search(ps_, claimed ? kModelSearch : kReplaySearch) < 0)
    throw decodeError(tag_, "cannot switch the search");
}

std::optional<std::int64_t> Decoder::decodeClaiming(const ReadFn& read,
                                                    std::atomic<std::uint64_t>& nextUnclaimed,
                                                    const ClaimedFn& onClaimed,
                                                    std::uint64_t& utterances,
                                                    const std::function<bool()>& retire) {
  std::int16_t chunk[kChunkSamples];
  ChunkReader chunks(read);
  auto fill = [&] { return chunks.next(chunk); };
  std::uint64_t index = 0;
  // True when this decoder won utterance `index`. Every decoder that reaches
  // an utterance finds the counter at it or past it.
  auto claim = [&] {
    std::uint64_t expected = index;
    return nextUnclaimed.compare_exchange_strong(expected, index + 1);
  };

  utterances = 1;
  bool claimed = claim();
  useSearch(claimed);
  if (ps_start_utt(ps_) < 0) throw decodeError(tag_, "cannot start an utterance");
  std::int64_t total = 0;
  bool uttStarted = false;
  try {
    for (;;) {
      const std::size_t n = fill();
      if (n == 0) break;
      if (ps_process_raw(ps_, chunk, n, FALSE, FALSE) < 0)
        throw decodeError(tag_,
                          "the engine rejected the samples after sample " + std::to_string(total));
      total += static_cast<std::int64_t>(n);
      if (ps_get_in_speech(ps_)) {
        uttStarted = true;
      } else if (uttStarted) {
        ps_end_utt(ps_);
        if (claimed) onClaimed(index, utteranceWords());
        utterances = ++index + 1;
        // Between utterances nothing claimed is pending: the place to stop.
        if (retire && retire()) return std::nullopt;
        claimed = claim();
        useSearch(claimed);
        if (ps_start_utt(ps_) < 0) throw decodeError(tag_, "cannot start an utterance");
#ifdef CLIPWRIGHT_TEST_HOOKS
        if (claimed) failClaimedForTest(tag_, index, nextUnclaimed);
#endif
        uttStarted = false;
      }
    }
  } catch (...) {
    ps_end_utt(ps_);
    throw;
  }
  ps_end_utt(ps_);
  if (claimed) onClaimed(index, uttStarted ? utteranceWords() : std::vector<RecognizedWord>{});
  return total;
}

}  // namespace clipwright::linux_platform::speech
