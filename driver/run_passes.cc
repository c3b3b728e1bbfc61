/*
 * Measures the audio once, then takes each locale through its own transcriber, analyzer and reader
 * while a collector task gathers the results. Passes are compared only after all have finished, so
 * a failure in one is thrown before any result is written. supportedLocales must not be empty,
 * because the first pass is the starting best.
 */
#include "driver/run_passes.h"

#include "driver/run_sequence.h"
#include "output/event.h"
#include "pass/collect_pass.h"

namespace clipwright::driver {

namespace {

Async<double> probeDuration(Platform& platform, const FileURL& audioURL) {
  std::unique_ptr<AudioFile> reader = co_await platform.openAudioFileForReading(audioURL);
  const double quotient = static_cast<double>(reader->length()) / reader->sampleRate();
  // Keeps the duration handed to collectPass above zero: 0 frames at 16000 Hz count as 0.001 s.
  co_return quotient <= 0.001 ? 0.001 : quotient;
}

}  // namespace

Async<void> runPasses(Platform& platform, FileURL audioURL, std::vector<Locale> supportedLocales,
                      double floor) {
  const double audioDuration = co_await probeDuration(platform, audioURL);
  say(platform, {{"progress", 0}});

  std::vector<Pass> passes;
  for (size_t passIndex = 0; passIndex < supportedLocales.size(); ++passIndex) {
    const Locale& locale = supportedLocales[passIndex];
    std::shared_ptr<SpeechTranscriber> module = transcriber(platform, locale);
    std::unique_ptr<SpeechAnalyzer> analyzer = platform.makeAnalyzer({module});
    std::unique_ptr<AudioFile> reader = co_await platform.openAudioFileForReading(audioURL);
    // Started before the analysis, first runs when this task next waits.
    Task<Pass> collector =
        startTask(platform.mainExecutor(),
                  collectPass(platform, locale, module, static_cast<std::int64_t>(passIndex),
                              audioDuration, supportedLocales));
    std::optional<CMTime> end = co_await analyzer->analyzeSequence(*reader);
    // Without an end time there is no point to finalize up to, but the pass is still collected and
    // compared.
    if (end)
      co_await analyzer->finalizeAndFinish(*end);
    else
      co_await analyzer->cancelAndFinishNow();
    passes.push_back(co_await collector.value());
  }

  const Pass* best = &passes.front();
  // The strict comparison keeps the earlier pass on a tie: 0.8 followed by 0.8 reports the first.
  for (const Pass& pass : passes)
    if (best->confidence < pass.confidence) best = &pass;

  std::vector<JsonObject> words;
  if (best->confidence >= floor)
    for (const WordEntry& word : best->words) words.push_back(word.toJson());

  say(platform, {{"progress", 1}});
  say(platform, {{"locale", platform.bcp47Identifier(best->locale)}, {"words", std::move(words)}});
  platform.exitProcess(0);
}

}  // namespace clipwright::driver
