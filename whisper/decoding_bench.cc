// bench/whisper/decoding: one window's decoding beside its encoding, per
// clip, on a ThreadPool of the thread count given (1: a worker alone on
// many windows; OpenBLAS keeps one thread): the front
// end and encoder, then transcribeWindow (greedy, the fallback's thresholds)
// without and with word times, each the median of RUNS runs, and the ratios
// that matter: decoding to encoding, and what word alignment adds.
//
//   whisper_decoding_bench MODEL_DIR THREADS RUNS CLIP.wav LANGUAGE [CLIP.wav LANGUAGE ...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "whisper/bench_support.h"
#include "whisper/error.h"
#include "whisper/mel.h"
#include "whisper/model.h"
#include "whisper/parallel.h"
#include "whisper/transcribe.h"

using whisper::bench::Clock;
using whisper::bench::median;
using whisper::bench::millis;
using whisper::bench::readWav;

int main(int argc, char** argv) {
  if (argc < 6 || (argc - 4) % 2) {
    std::fprintf(stderr, "usage: %s MODEL_DIR THREADS RUNS CLIP.wav LANGUAGE [...]\n", argv[0]);
    return 2;
  }
  try {
    whisper::ThreadPool pool(std::atoi(argv[2]));
    const int runs = std::max(1, std::atoi(argv[3]));
    const auto model = whisper::Model::open(argv[1]);
    const whisper::Tokenizer tokenizer = whisper::Tokenizer::load(argv[1]);
    std::printf("%-52s %6s %7s %9s %9s %7s %7s\n", "clip (tokens)", "secs", "encode", "decode",
                "+words", "dec/enc", "words");
    for (int i = 4; i + 1 < argc; i += 2) {
      const std::vector<float> samples = readWav(argv[i]);
      whisper::Options options;
      options.language = argv[i + 1];
      options.pool = &pool;
      std::vector<double> encode, plain, words;
      std::size_t tokens = 0;
      for (int r = 0; r < runs; ++r) {
        auto start = Clock::now();
        const whisper::EncoderOutput encoded = model->encode(
            whisper::logMelSpectrogram(samples, model->config().numMelBins, &pool), &pool);
        encode.push_back(millis(start));
        for (bool withWords : {false, true}) {
          options.wordTimestamps = withWords;
          start = Clock::now();
          const auto segments = whisper::transcribeWindow(
              *model, tokenizer, encoded, static_cast<std::int64_t>(samples.size()), options);
          (withWords ? words : plain).push_back(millis(start));
          tokens = 0;
          for (const auto& s : segments) tokens += s.tokens.size();
        }
      }
      const char* name = std::strrchr(argv[i], '/');
      const std::string label =
          std::string(name ? name + 1 : argv[i]) + " (" + std::to_string(tokens) + ")";
      const double e = median(encode), p = median(plain), w = median(words);
      std::printf("%-52s %6.2f %5.0fms %7.0fms %7.0fms %7.2f %6.1f%%\n", label.c_str(),
                  static_cast<double>(samples.size()) / whisper::kSampleRate, e, p, w, p / e,
                  100.0 * (w - p) / p);
    }
  } catch (const whisper::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
