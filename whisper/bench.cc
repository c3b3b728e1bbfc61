// bench/whisper/network: a model's times on one 30-s window of the English fixture
// clip: the front end, the encoder (with the decoder's cross-attention keys
// and values, which encode() makes), and a decoder step (one token fed after
// a 4-token prompt), each the median of its runs, on a ThreadPool of the
// thread count given (default 1; OpenBLAS keeps one thread).
//
//   whisper_bench MODEL_DIR CLIP.wav [THREADS] [ENCODE_RUNS] [STEPS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "whisper/bench_support.h"
#include "whisper/error.h"
#include "whisper/mel.h"
#include "whisper/model.h"
#include "whisper/parallel.h"

using whisper::bench::Clock;
using whisper::bench::median;
using whisper::bench::millis;
using whisper::bench::readWav;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: whisper_bench MODEL_DIR CLIP.wav [THREADS] [ENCODE_RUNS] [STEPS]\n");
    return 2;
  }
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
  const int steps = argc > 5 ? std::atoi(argv[5]) : 50;
  whisper::ThreadPool pool(threads);
  try {
    auto start = Clock::now();
    auto model = whisper::Model::open(argv[1]);
    const double open = millis(start);
    const std::vector<float> samples = readWav(argv[2]);

    std::vector<double> mels, encodes, stepTimes;
    std::vector<float> mel;
    whisper::EncoderOutput encoded;
    for (int r = 0; r < runs; ++r) {
      start = Clock::now();
      mel = whisper::logMelSpectrogram(samples, model->config().numMelBins, &pool);
      mels.push_back(millis(start));
      start = Clock::now();
      encoded = model->encode(mel, &pool);
      encodes.push_back(millis(start));
    }
    whisper::DecoderState state = model->startDecoding(encoded, &pool);
    const auto& g = model->generation();
    const std::vector<int> prompt = {
        g.decoderStartTokenId,
        g.langToId.count("<|en|>") ? g.langToId.at("<|en|>") : g.decoderStartTokenId,
        g.taskToId.count("transcribe") ? g.taskToId.at("transcribe") : g.decoderStartTokenId,
        g.noTimestampsTokenId};
    std::vector<float> logits = state.feed(prompt);
    const int vocab = model->config().vocabSize;
    int next = static_cast<int>(std::max_element(logits.end() - vocab, logits.end()) -
                                (logits.end() - vocab));
    whisper::CrossAttention record;
    record.heads = g.alignmentHeads;
    for (int s = 0; s < steps && state.position() < model->config().maxTargetPositions; ++s) {
      start = Clock::now();
      logits = state.feed(std::span<const int>(&next, 1), &record);
      stepTimes.push_back(millis(start));
      next = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      if (next == g.eosTokenId) next = prompt.back();  // keep stepping on the same work
    }
    std::printf(
        "%-14s threads %d  open %7.1f ms  mel %7.1f ms  encode %8.1f ms  step %6.2f ms (%d "
        "steps)\n",
        std::filesystem::path(argv[1]).filename().c_str(), threads, open, median(mels),
        median(encodes), median(stepTimes), static_cast<int>(stepTimes.size()));
  } catch (const whisper::Error& e) {
    std::fprintf(stderr, "whisper_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
