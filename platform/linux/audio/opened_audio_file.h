// The run's audio file as the tool holds it: the one descriptor it opened
// and the probe's figures. Every reader the platform hands out for the same
// path shares them, so the file is opened and probed once per run, and an
// analysis passes the descriptor on to the processes that decode it.
#pragma once

#include <memory>
#include <utility>

#include "platform/base/fd.h"
#include "platform/linux/decoded_audio.h"
#include "platform/platform.h"

namespace clipwright::linux_platform {

struct OpenedAudio {
  FileURL url;
  base::Fd fd;
  ProbedLength probed;
};

class OpenedAudioFile final : public AudioFile {
public:
  explicit OpenedAudioFile(std::shared_ptr<const OpenedAudio> audio) : audio_(std::move(audio)) {}

  const FileURL& url() const override { return audio_->url; }
  std::int64_t length() const override { return audio_->probed.frames; }
  double sampleRate() const override { return audio_->probed.sampleRate; }

  int descriptor() const { return audio_->fd.get(); }
  const ProbedLength& probed() const { return audio_->probed; }

private:
  std::shared_ptr<const OpenedAudio> audio_;
};

}  // namespace clipwright::linux_platform
