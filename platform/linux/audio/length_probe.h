// A stream's length in sample frames: stated by the container where it is
// known to be exact, counted by decoding everywhere else, since a bitrate
// estimate can be off by several percent and the length drives the
// progress shown to the user.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/linux/audio/audio_source.h"
#include "platform/linux/audio/stream_decoder.h"

namespace clipwright::linux_platform::audio {

// The length the container of `decoder`'s file states, in frames of
// `sampleRate`, when it is exact and within what the file can hold; -1
// otherwise. Reads nothing: `decoder` still starts at the beginning.
std::int64_t containerLength(const StreamDecoder& decoder, int sampleRate);

// The frames of `source`'s best audio stream, in frames of `sampleRate`,
// counted by decoding it once in a pass of its own.
std::int64_t countFramesByDecoding(const std::string& path,
                                   std::shared_ptr<const AudioSource> source, int sampleRate);

// Decoded frames counted in frames of the stream's rate. A stream can
// change rate mid-way (concatenated MP3s); each run at one rate is rescaled
// once as a whole, so rounding does not pile up frame by frame.
class FrameTally {
public:
  explicit FrameTally(int streamRate) : streamRate_(streamRate) {}

  // `frames` more at `rate` (0 or less: the stream's rate).
  void add(std::int64_t frames, int rate);
  std::int64_t total() const { return done_ + runTotal(); }

private:
  std::int64_t runTotal() const;

  int streamRate_;
  int runRate_ = 0;
  std::int64_t run_ = 0;
  std::int64_t done_ = 0;
};

}  // namespace clipwright::linux_platform::audio
