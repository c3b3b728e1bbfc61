// The recognizer's engine for Whisper models: the model's weights mapped
// once in the recognizer (every worker forked from it shares their pages)
// and its tokenizer, and the worker's loop: the stream cut into windows of
// at most 30 s where nobody speaks, each window claimed by one worker and
// decoded on its own, so that its words depend on the stream alone.
// Internal to the recognizer executable.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "platform/linux/model_inventory.h"
#include "platform/linux/recognizer/engine.h"
#include "whisper/parallel.h"

namespace clipwright::linux_platform::speech {

class WhisperEngine final : public Engine {
public:
  // Opens `model`'s folder (modelDir), for every language it knows (a
  // modelLanguage given is the first pass's: startPass), after checking its
  // files against their catalogued digests (verifyModelFiles: that error as
  // it is, naming the file). Throws Error(kSpeechDomain, kModelLoadFailed)
  // "cannot load the <tag> model from "<dir>": <cause>" when the library
  // refuses them, the cause naming the file at fault.
  static std::unique_ptr<WhisperEngine> load(const InstalledModel& model);
  ~WhisperEngine() override;

  // Word times count hundredths of a second.
  std::int32_t frameRate() const override { return 100; }
  // At least the 30-s windows a stream of `seconds` needs: a shorter file
  // than the pass may use CPUs gives its worker more threads.
  std::optional<std::uint64_t> stretchesFor(double seconds) const override;
  // The worker's threads (a whisper::ThreadPool that decodeClaiming starts
  // and stops): its products are cut into blocks that do not depend on the
  // thread count, so the words are the same whatever it is.
  void startWorker(unsigned threads) override;
  // The language a model's code names ("en", "jw"), which the model must
  // know: otherwise Error(kSpeechDomain, kModelLoadFailed) "cannot load the
  // <tag> model from "<dir>": the model does not know the language "<code>"".
  std::optional<Error> startPass(const std::string& tag, const std::string& language) override;
  // One encoding of each window serves every lane's language.
  void startLanes(std::vector<std::string> languages, LaneFn onLane) override;
  std::optional<std::int64_t> decodeClaiming(const ReadFn& read,
                                             std::atomic<std::uint64_t>& nextUnclaimed,
                                             const ClaimedFn& onClaimed, std::uint64_t& windows,
                                             const std::function<bool()>& retire) override;

private:
  struct Loaded;
  explicit WhisperEngine(std::unique_ptr<Loaded> loaded);
  // The pools a window's languages decode on: with lanes and threads
  // enough, each language has two of its own (its attempts, and the one
  // decoded beside its first: transcribe.h's aheadPool), so that the
  // languages decode at once; otherwise none, and every language decodes in
  // turn on the encoder's pool.
  struct LanePools;
  // The window's words in the pass's language and then in each lane's.
  std::vector<std::vector<RecognizedWord>> decodeWindow(std::span<const float> samples,
                                                        std::int64_t begin, std::uint64_t index,
                                                        whisper::ThreadPool* pool,
                                                        const LanePools& lanes) const;

  std::unique_ptr<Loaded> loaded_;
  unsigned threads_ = 1;
  std::vector<std::string> lanes_;
  LaneFn onLane_;
};

}  // namespace clipwright::linux_platform::speech
