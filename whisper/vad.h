// Where a long recording may be cut: a voice activity detector finds the
// stretches of speech, and they are grouped into windows of at most 30 s
// whose edges lie where nobody speaks. Streaming, so that a reader of a long
// file keeps at most one window's samples (plus the detector's look-ahead).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace whisper {

struct Span {
  std::int64_t begin = 0;  // samples at 16 kHz from the stream's start
  std::int64_t end = 0;
};

class WindowCutter {
public:
  // maxSamples: the longest window, at least one second.
  explicit WindowCutter(std::int64_t maxSamples = 30 * 16000);
  ~WindowCutter();
  WindowCutter(WindowCutter&&) noexcept;
  WindowCutter& operator=(WindowCutter&&) noexcept;

  // Feeds the next samples of the stream and returns the windows that are
  // now closed, in order. The windows never depend on how the stream is split
  // into calls.
  std::vector<Span> feed(std::span<const float> samples);

  // The end of the stream: the windows still open. A stream without speech
  // gives no window at all; every stretch of speech lies in exactly one
  // window; none is longer than maxSamples (a longer stretch of speech is cut
  // at its quietest point).
  std::vector<Span> finish();

  // The first sample that a window still to come may hold: a reader may
  // drop the samples before it. It never moves back, and it lies at most
  // maxSamples and the detector's look-ahead (under a second) before the
  // end of the samples fed.
  std::int64_t firstSampleNeeded() const;

private:
  // The detector's state; the implementation owns its layout.
  struct State;
  std::int64_t maxSamples_;
  std::unique_ptr<State> state_;
};

}  // namespace whisper
