// An audio file that can also stream its samples in the one format the
// recognizer takes. The audio probe and the recognizer's workers each make
// one over the descriptor the tool opened; the tool itself never decodes
// audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/fd.h"
#include "platform/linux/error_codes.h"
#include "platform/platform.h"

namespace clipwright::linux_platform {

inline constexpr int kRecognizerSampleRate = 16000;

// The sample rates a file may have: below 4 kHz there is no speech band to
// recognize, and above 384 kHz no audio interface records.
inline constexpr int kMinimumSampleRate = 4000;
inline constexpr int kMaximumSampleRate = 384000;
// A file may decode to at most one second of audio for every 16 bytes it
// holds (128 bit/s, well below any speech codec), or to 60 s whatever its
// size, so that decoding work is bounded by the file's size.
inline constexpr std::int64_t kBytesPerSecondOfAudio = 16;
inline constexpr double kMinimumAudioAllowance = 60;

class DecodedAudioFile : public AudioFile {
public:
  // Streams the file's audio from its start, decoded and resampled to 16 kHz
  // mono signed 16-bit. Returns the number of samples written to `out`, at
  // most `capacity`; 0 once the audio has ended. Throws an Error (audio
  // domain) when decoding fails. Memory use does not grow with the file.
  virtual std::size_t read16kMono(std::int16_t* out, std::size_t capacity) = 0;
};

// A length already probed from the same file by an earlier open: its
// length() and sampleRate().
struct ProbedLength {
  std::int64_t frames = -1;  // unknown
  double sampleRate = 0;
};

// Reads the audio file open on `fd` through FFmpeg; `path` names it in
// messages. Throws an Error (audio domain) with a message such as `cannot
// open audio file "/x/y.m4a": Invalid data found when processing input`.
// Only a regular file is read: anything else is refused before a byte is
// read. A `known` length at the stream's own rate is taken as the length
// instead of probing it again, which for a file whose container does not
// state it exactly (MP3, Matroska) means decoding it once more; any other
// is ignored.
std::unique_ptr<DecodedAudioFile> openAudioFile(base::Fd fd, const std::string& path,
                                                ProbedLength known = {});
// The same over `path`, opened with openAudioDescriptor.
std::unique_ptr<DecodedAudioFile> openAudioFile(const std::string& path, ProbedLength known = {});

}  // namespace clipwright::linux_platform
