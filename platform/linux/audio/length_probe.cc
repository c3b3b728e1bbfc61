#include "platform/linux/audio/length_probe.h"

#include <string_view>
#include <utility>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace clipwright::linux_platform::audio {
namespace {

// Demuxers whose stream duration is the exact number of decoded frames
// (less the codec's declared initial padding), as measured against what the
// ffmpeg command line decodes. MP3 is absent on purpose: even with a Xing
// header its duration includes the encoder delay and padding.
bool containerLengthIsExact(const AVFormatContext& format) {
  static constexpr std::string_view kExact[] = {
      "wav", "w64", "aiff", "flac", "ogg", "mov,mp4,m4a,3gp,3g2,mj2",
  };
  if (format.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return false;
  for (std::string_view name : kExact) {
    if (name == format.iformat->name) return true;
  }
  return false;
}

}  // namespace

std::int64_t containerLength(const StreamDecoder& decoder, int sampleRate) {
  const AVStream* st = decoder.stream();
  if (st->duration == AV_NOPTS_VALUE || st->duration < 0) return -1;
  if (!containerLengthIsExact(decoder.format())) return -1;
  std::int64_t frames = av_rescale_q(st->duration, st->time_base, AVRational{1, sampleRate});
  // A stated length beyond what the file can hold is not believed; counting
  // will tell.
  if (static_cast<double>(frames) / sampleRate > decoder.allowance()) return -1;
  // Ogg states the end as a granule position that still counts Opus's
  // pre-skip, which the decoder drops.
  if (std::string_view(decoder.format().iformat->name) == "ogg") {
    frames -= st->codecpar->initial_padding;
  }
  return frames < 0 ? 0 : frames;
}

std::int64_t countFramesByDecoding(const std::string& path,
                                   std::shared_ptr<const AudioSource> source, int sampleRate) {
  StreamDecoder counter(path, std::move(source));
  FrameTally tally(sampleRate);
  while (const AVFrame* frame = counter.next()) tally.add(frame->nb_samples, frame->sample_rate);
  return tally.total();
}

void FrameTally::add(std::int64_t frames, int rate) {
  if (rate <= 0) rate = streamRate_;
  if (rate != runRate_) {
    done_ += runTotal();
    runRate_ = rate;
    run_ = 0;
  }
  run_ += frames;
}

std::int64_t FrameTally::runTotal() const {
  return runRate_ == streamRate_ || run_ == 0 ? run_ : av_rescale(run_, streamRate_, runRate_);
}

}  // namespace clipwright::linux_platform::audio
