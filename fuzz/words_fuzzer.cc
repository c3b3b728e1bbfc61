// Word extraction over arbitrary attributed text: runs of any bytes, time
// ranges of any value and timescale (valid or not, overflowing sums),
// confidences of any bit pattern. Every word must come from one timed run
// in order, with finite rounded times, and a word list must always encode.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output/event.h"
#include "pass/words.h"

using namespace clipwright;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "words_fuzzer: %s\n", what);
  std::abort();
}

CMTime time(FuzzedDataProvider& in) {
  // Mostly small values so that the arithmetic paths are reached often.
  if (in.ConsumeBool())
    return CMTime::make(in.ConsumeIntegral<std::int64_t>(), in.ConsumeIntegral<std::int32_t>());
  return CMTime::make(in.ConsumeIntegralInRange<std::int64_t>(-100000, 100000),
                      in.ConsumeIntegralInRange<std::int32_t>(-2, 48000));
}

double anyDouble(FuzzedDataProvider& in) {
  const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  AttributedString text;
  const int runs = in.ConsumeIntegralInRange(0, 16);
  for (int r = 0; r < runs && in.remaining_bytes() > 0; ++r) {
    TextRun run;
    run.characters = in.ConsumeRandomLengthString(32);
    if (in.ConsumeBool()) run.timeRange = CMTimeRange{time(in), time(in)};
    if (in.ConsumeBool()) run.confidence = anyDouble(in);
    text.runs.push_back(std::move(run));
  }

  const auto finite = [](const TextRun& run) {
    return run.timeRange && std::isfinite(run.timeRange->start.seconds()) &&
           std::isfinite(run.timeRange->end().seconds());
  };
  const std::vector<TimedWord> words = extractWords(text);
  std::size_t next = 0;  // the first run a word may come from
  std::vector<JsonObject> list;
  for (const TimedWord& word : words) {
    while (next < text.runs.size() &&
           !(finite(text.runs[next]) && text.runs[next].characters == word.entry.w))
      ++next;
    if (next == text.runs.size()) fault("a word that no timed run holds, or out of order");
    const TextRun& run = text.runs[next++];
    if (!std::isfinite(word.entry.s) || !std::isfinite(word.entry.e) ||
        !std::isfinite(word.endSeconds))
      fault("a word with a time that is not finite");
    if (word.entry.s != roundToMilliseconds(run.timeRange->start.seconds()))
      fault("start is not the run's start rounded");
    if (word.entry.e != roundToMilliseconds(word.endSeconds))
      fault("end is not rounded from endSeconds");
    if (run.confidence.has_value() != word.runConfidence.has_value()) fault("confidence lost");
    list.push_back(word.entry.toJson());
  }
  std::size_t timed = 0;
  for (const TextRun& run : text.runs) timed += finite(run);
  if (timed != words.size()) fault("a run with a finite time range was dropped");
  if (!encodeEvent({{"locale", "en-US"}, {"words", JsonValue(std::move(list))}}))
    fault("a word list does not encode");
  return 0;
}
