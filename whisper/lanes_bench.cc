// bench/whisper/locales' breakdown: where each language's time goes when one
// encoding of each window serves several languages. The file is cut into
// windows as a worker cuts it; per window, the front end and encoder, then
// each language's transcribeWindow (word times on) with its attempts
// (temperature, tokens sampled, verdict), on a ThreadPool of the thread
// count given. The totals say how much of each language's decoding is the
// vocabulary projection (a one-row product against the token embedding,
// timed alone, times the positions fed), how much the fallback's attempts
// past the first, and how many positions must be fed one after another
// however many threads there are (every attempt's but the first two's,
// which may go side by side: the positions "in chain", in all and in the
// longest window).
//
//   whisper_lanes_bench MODEL_DIR THREADS FILE.wav LANGUAGE [LANGUAGE ...]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "whisper/bench_support.h"
#include "whisper/error.h"
#include "whisper/mel.h"
#include "whisper/model.h"
#include "whisper/ops/gemm.h"
#include "whisper/parallel.h"
#include "whisper/transcribe.h"
#include "whisper/vad.h"
#include "whisper/weights.h"

using whisper::bench::Clock;
using whisper::bench::median;
using whisper::bench::millis;
using whisper::bench::readWav;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s MODEL_DIR THREADS FILE.wav LANGUAGE [LANGUAGE ...]\n", argv[0]);
    return 2;
  }
  try {
    whisper::ThreadPool pool(std::atoi(argv[2]));
    const auto model = whisper::Model::open(argv[1]);
    const whisper::Tokenizer tokenizer = whisper::Tokenizer::load(argv[1]);
    const std::vector<float> samples = readWav(argv[3]);
    const std::vector<std::string> languages(argv + 4, argv + argc);
    const int d = model->config().dModel, vocab = model->config().vocabSize;

    // The vocabulary projection of one position, alone.
    const whisper::Weights weights =
        whisper::Weights::open(std::filesystem::path(argv[1]) / "model.safetensors");
    const float* embedding = weights.f32("model.decoder.embed_tokens.weight", {vocab, d});
    std::vector<float> h(static_cast<std::size_t>(d), 0.01f), logits(vocab);
    std::vector<double> projections;
    for (int i = 0; i < 50; ++i) {
      const auto start = Clock::now();
      whisper::ops::linear(h.data(), 1, d, embedding, nullptr, vocab, logits.data(), &pool);
      projections.push_back(millis(start));
    }
    const double projection = median(projections);

    whisper::WindowCutter cutter;
    std::vector<whisper::Span> spans = cutter.feed(samples);
    for (const whisper::Span& s : cutter.finish()) spans.push_back(s);

    double encodeTotal = 0;
    std::vector<double> decodeTotal(languages.size()), firstTotal(languages.size());
    std::vector<long> fedTotal(languages.size()), firstFed(languages.size());
    std::vector<int> attemptsTotal(languages.size());
    // Positions that must be fed one after another: every attempt's, but
    // the first two side by side (the second's draws do not wait for the
    // first); in all, and the longest window's.
    std::vector<long> chainTotal(languages.size()), chainLongest(languages.size());
    std::printf("%-4s %6s %8s", "win", "secs", "encode");
    for (const std::string& l : languages)
      std::printf("  %-3s %8s attempts (T:tokens:verdict)", "", l.c_str());
    std::printf("\n");
    for (std::size_t w = 0; w < spans.size(); ++w) {
      std::span<const float> window(samples.data() + spans[w].begin,
                                    static_cast<std::size_t>(spans[w].end - spans[w].begin));
      if (window.size() > static_cast<std::size_t>(whisper::kWindowSamples))
        window = window.first(static_cast<std::size_t>(whisper::kWindowSamples));
      auto start = Clock::now();
      const whisper::EncoderOutput encoded = model->encode(
          whisper::logMelSpectrogram(window, model->config().numMelBins, &pool), &pool);
      const double encode = millis(start);
      encodeTotal += encode;
      std::printf("%-4zu %6.1f %6.0fms", w, static_cast<double>(window.size()) / 16000, encode);
      for (std::size_t l = 0; l < languages.size(); ++l) {
        whisper::Options options;
        options.language = languages[l];
        options.seed = w;
        options.pool = &pool;
        std::vector<whisper::AttemptRecord> attempts;
        options.attempts = &attempts;
        start = Clock::now();
        whisper::transcribeWindow(*model, tokenizer, encoded,
                                  static_cast<std::int64_t>(window.size()), options);
        const double decode = millis(start);
        decodeTotal[l] += decode;
        std::string list;
        long fed = 0;
        for (std::size_t a = 0; a < attempts.size(); ++a) {
          // The prompt (3 tokens) and every sampled token but the last are fed.
          const long positions = 3 + attempts[a].tokens - 1;
          fed += positions;
          if (a == 0) {
            firstFed[l] += positions;
          }
          list += " " + std::to_string(attempts[a].temperature).substr(0, 3) + ":" +
                  std::to_string(attempts[a].tokens) + ":" + "krs"[attempts[a].verdict];
        }
        // The first attempt's share of the time, by positions fed.
        firstTotal[l] +=
            decode * static_cast<double>(3 + attempts[0].tokens - 1) / static_cast<double>(fed);
        long chain = 0;
        for (std::size_t a = 0; a < attempts.size(); ++a) {
          const long positions = 3 + attempts[a].tokens - 1;
          chain = a == 1 ? std::max(chain, positions) : chain + positions;
        }
        chainTotal[l] += chain;
        chainLongest[l] = std::max(chainLongest[l], chain);
        fedTotal[l] += fed;
        attemptsTotal[l] += static_cast<int>(attempts.size());
        std::printf("  %-3s %6.0fms%s", languages[l].c_str(), decode, list.c_str());
      }
      std::printf("\n");
    }
    std::printf("\nwindows %zu, encode %.0f ms in all; vocabulary projection %.2f ms a position\n",
                spans.size(), encodeTotal, projection);
    std::printf("%-4s %9s %9s %9s %9s %8s %8s %9s %9s %8s\n", "lang", "decode", "dec/enc",
                "attempts", "positions", "ms/pos", "vocab%", "past 1st%", "in chain", "longest");
    for (std::size_t l = 0; l < languages.size(); ++l)
      std::printf("%-4s %7.0fms %9.2f %9d %9ld %8.2f %7.0f%% %8.0f%% %9ld %8ld\n",
                  languages[l].c_str(), decodeTotal[l], decodeTotal[l] / encodeTotal,
                  attemptsTotal[l], fedTotal[l], decodeTotal[l] / static_cast<double>(fedTotal[l]),
                  100.0 * projection * static_cast<double>(fedTotal[l]) / decodeTotal[l],
                  std::max(0.0, 100.0 * (decodeTotal[l] - firstTotal[l]) / decodeTotal[l]),
                  chainTotal[l], chainLongest[l]);
  } catch (const whisper::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
