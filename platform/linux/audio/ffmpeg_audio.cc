// Audio files through FFmpeg's libraries, in process: the audio file as
// the recognizer takes it.
//
// Opening is the probe (length_probe.h): it finds the best audio stream and
// its length in sample frames, where the container states it exactly, or
// else by decoding the stream once, at open time, only to count its frames.
// Reading decodes the stream again from its start (stream_decoder.h) and
// converts it to 16 kHz mono s16 in chunks, so memory stays at about one
// decoded frame whatever the file's length.
//
// The file is read through a descriptor opened by us, only when it is a
// regular file (audio_descriptor.h), and through a cursor of each reader's
// own (audio_source.h: pread), so FFmpeg never opens a path (a FIFO would
// block it, and a path could change between a check and an open) and
// readers in several processes can share one open file. How much audio a
// pass may decode is bounded by the file's size, so that a small file can
// never stand for days of audio.
#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/linux/audio/audio_descriptor.h"
#include "platform/linux/audio/audio_source.h"
#include "platform/linux/audio/length_probe.h"
#include "platform/linux/audio/stream_decoder.h"
#include "platform/linux/decoded_audio.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace clipwright::linux_platform {
namespace {

using audio::AudioSource;
using audio::failDecode;
using audio::FrameTally;
using audio::StreamDecoder;

struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// The resampling reader: the stream's frames, cut to its length and
// converted to the recognizer's one format.
class FfmpegAudioFile final : public DecodedAudioFile {
public:
  FfmpegAudioFile(const std::string& path, const std::shared_ptr<const AudioSource>& source,
                  ProbedLength known)
      : url_(FileURL::fileURLWithPath(path)), path_(path), decoder_(path, source) {
    sampleRate_ = decoder_.stream()->codecpar->sample_rate;
    fed_ = FrameTally(sampleRate_);
    if (known.frames > 0 && known.sampleRate == sampleRate_) {
      length_ = known.frames;
      return;
    }
    length_ = audio::containerLength(decoder_, sampleRate_);
    // A separate pass, so that `decoder_` still starts at the beginning.
    if (length_ < 0) length_ = audio::countFramesByDecoding(path, source, sampleRate_);
  }
  ~FfmpegAudioFile() override { av_channel_layout_uninit(&inLayout_); }

  const FileURL& url() const override { return url_; }
  std::int64_t length() const override { return length_; }
  double sampleRate() const override { return sampleRate_; }

  std::size_t read16kMono(std::int16_t* out, std::size_t capacity) override {
    std::size_t written = 0;
    while (written < capacity) {
      if (pendingPos_ == pending_.size()) {
        if (ended_) break;
        refill();
        continue;
      }
      const std::size_t n = std::min(capacity - written, pending_.size() - pendingPos_);
      std::copy_n(pending_.data() + pendingPos_, n, out + written);
      pendingPos_ += n;
      written += n;
    }
    return written;
  }

private:
  // Replaces the drained pending buffer with the converted samples of the
  // next decoded frame, or with the resampler's tail at the end.
  void refill() {
    pending_.clear();
    pendingPos_ = 0;
    const AVFrame* frame = fed_.total() < length_ ? decoder_.next() : nullptr;
    if (!frame) {
      drainResampler();
      resampler_.reset();
      ended_ = true;
      return;
    }
    int frames = frame->nb_samples;
    // The length is authoritative: where the container trims encoder padding
    // at the end (an M4A edit list), the decoder still delivers it.
    if (frame->sample_rate == sampleRate_ && fed_.total() + frames > length_) {
      frames = static_cast<int>(std::max<std::int64_t>(0, length_ - fed_.total()));
    }
    fed_.add(frames, frame->sample_rate);
    if (frames <= 0) return;
    configureResampler(*frame);
    convert(const_cast<const std::uint8_t**>(frame->extended_data), frames);
  }

  void configureResampler(const AVFrame& frame) {
    AVChannelLayout layout{};
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame.ch_layout.nb_channels == 0) {
      av_channel_layout_default(&layout, frame.ch_layout.nb_channels > 0
                                             ? frame.ch_layout.nb_channels
                                             : decoder_.stream()->codecpar->ch_layout.nb_channels);
    } else {
      int rc = av_channel_layout_copy(&layout, &frame.ch_layout);
      if (rc < 0) failDecode(path_, rc);
    }
    if (layout.nb_channels <= 0) {
      av_channel_layout_uninit(&layout);
      failDecode(path_, AVERROR_INVALIDDATA);
    }
    const bool same = resampler_ && inRate_ == frame.sample_rate && inFormat_ == frame.format &&
                      av_channel_layout_compare(&inLayout_, &layout) == 0;
    if (same) {
      av_channel_layout_uninit(&layout);
      return;
    }
    // The stream changed shape mid-way: finish the old conversion first.
    if (resampler_) drainResampler();

    av_channel_layout_uninit(&inLayout_);
    inLayout_ = layout;
    inRate_ = frame.sample_rate;
    inFormat_ = frame.format;

    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, kRecognizerSampleRate, &inLayout_,
                                 static_cast<AVSampleFormat>(inFormat_), inRate_, 0, nullptr);
    resampler_.reset(raw);
    if (rc < 0) failDecode(path_, rc);
    rc = swr_init(resampler_.get());
    if (rc < 0) failDecode(path_, rc);
  }

  // Appends the conversion of `frames` input frames (none: the tail) to
  // `pending_`.
  void convert(const std::uint8_t** input, int frames) {
    const int room = swr_get_out_samples(resampler_.get(), frames);
    if (room < 0) failDecode(path_, room);
    if (room == 0) return;
    const std::size_t at = pending_.size();
    pending_.resize(at + static_cast<std::size_t>(room));
    std::uint8_t* output = reinterpret_cast<std::uint8_t*>(pending_.data() + at);
    const int got = swr_convert(resampler_.get(), &output, room, input, frames);
    if (got < 0) failDecode(path_, got);
    pending_.resize(at + static_cast<std::size_t>(got));
  }

  void drainResampler() {
    if (!resampler_) return;
    while (true) {
      const std::size_t before = pending_.size();
      convert(nullptr, 0);
      if (pending_.size() == before) return;
    }
  }

  FileURL url_;
  std::string path_;
  StreamDecoder decoder_;
  int sampleRate_ = 0;
  std::int64_t length_ = 0;

  std::unique_ptr<SwrContext, SwrFree> resampler_;
  AVChannelLayout inLayout_{};
  int inRate_ = 0;
  int inFormat_ = -1;

  std::vector<std::int16_t> pending_;  // converted, not yet handed out
  std::size_t pendingPos_ = 0;
  FrameTally fed_{0};  // input given to the resampler
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<DecodedAudioFile> openAudioFile(base::Fd fd, const std::string& path,
                                                ProbedLength known) {
  // FFmpeg logs to stderr by default; the tool never writes there.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  auto source = std::make_shared<const AudioSource>(std::move(fd), path);
  return std::make_unique<FfmpegAudioFile>(path, source, known);
}

std::unique_ptr<DecodedAudioFile> openAudioFile(const std::string& path, ProbedLength known) {
  return openAudioFile(openAudioDescriptor(path), path, known);
}

}  // namespace clipwright::linux_platform
