// An audio file that can also stream its samples in the one format the
// recognizer takes. The real analyzer is handed the platform's AudioFile and
// needs the samples behind it; the tool itself never reads audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace clipwright::linux_platform {

inline constexpr int kRecognizerSampleRate = 16000;

class DecodedAudioFile : public AudioFile {
public:
  // Streams the file's audio from its start, decoded and resampled to 16 kHz
  // mono signed 16-bit. Returns the number of samples written to `out`, at
  // most `capacity`; 0 once the audio has ended. Throws an Error (audio
  // domain) when decoding fails. Memory use does not grow with the file.
  virtual std::size_t read16kMono(std::int16_t* out, std::size_t capacity) = 0;
};

// Opens `path` through FFmpeg. Throws an Error (audio domain) with a message
// such as `cannot open audio file "/x/y.m4a": No such file or directory`.
std::unique_ptr<DecodedAudioFile> openAudioFile(const std::string& path);

}  // namespace clipwright::linux_platform
