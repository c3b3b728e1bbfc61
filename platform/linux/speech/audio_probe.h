// The length and rate of the run's audio file, found in a process of its
// own: for MP3, Matroska or ADTS AAC that means decoding the whole file,
// which must neither hold up the main thread nor take the tool down when
// FFmpeg fails on hostile input.
#pragma once

#include <string>

#include "platform/linux/decoded_audio.h"
#include "platform/runtime.h"

namespace clipwright::linux_platform {

// Probes the file open on `fd` (named `path` in messages) in `executable`'s
// probe mode, waiting on `ex` without blocking it. Throws the probe's Error
// (audio domain) unchanged; a probe that dies says so:
// `cannot open audio file "…": the audio probe stopped (Segmentation fault)`.
Async<ProbedLength> probeAudio(Executor ex, const std::string& executable, int fd,
                               const std::string& path);

}  // namespace clipwright::linux_platform
