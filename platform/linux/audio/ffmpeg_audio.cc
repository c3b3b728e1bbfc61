// Audio files through FFmpeg's libraries, in process.
//
// Opening is the probe: it finds the best audio stream and its length in
// sample frames. Where the container states the length exactly (see
// `containerLengthIsExact`) that figure is used as is; everywhere else the
// stream is decoded once, at open time, only to count its frames, because a
// bitrate estimate can be off by several percent and the length drives the
// progress shown to the user. Reading decodes the stream again from its
// start and converts it to 16 kHz mono s16 in chunks, so memory stays at
// about one decoded frame whatever the file's length.
//
// The file is read through a descriptor opened by us, only when it is a
// regular file (audio_descriptor.h), and through a cursor of each reader's
// own (pread), so FFmpeg never opens a path (a FIFO would block it, and a
// path could change between a check and an open) and readers in several
// processes can share one open file. How much audio a pass may decode is
// bounded by the file's size, so that a small file can never stand for days
// of audio.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/audio/audio_descriptor.h"
#include "platform/linux/decoded_audio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace clipwright::linux_platform {
namespace {

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

std::string ffmpegMessage(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
  return text;
}

[[noreturn]] void fail(int code, std::string message) {
  throw Error(kAudioDomain, code, std::move(message));
}

[[noreturn]] void failOpen(const std::string& path, int code) {
  fail(code, "cannot open audio file " + quoted(path) + ": " + ffmpegMessage(code));
}

[[noreturn]] void failDecode(const std::string& path, int code) {
  fail(code, "cannot decode audio file " + quoted(path) + ": " + ffmpegMessage(code));
}

bool usableSampleRate(int rate) { return rate >= kMinimumSampleRate && rate <= kMaximumSampleRate; }

[[noreturn]] void failSampleRate(const std::string& path, int rate) {
  fail(kUnusableSampleRate, "audio file " + quoted(path) + " has a sample rate of " +
                                std::to_string(rate) + " Hz; the recognizer takes " +
                                std::to_string(kMinimumSampleRate) + " to " +
                                std::to_string(kMaximumSampleRate) + " Hz");
}

// The most audio, in seconds, that a file of `bytes` bytes may decode to.
double audioAllowance(std::int64_t bytes) {
  return std::max(kMinimumAudioAllowance,
                  static_cast<double>(bytes) / static_cast<double>(kBytesPerSecondOfAudio));
}

// The audio file, open for reading, known to be a regular file. Shared by
// the reader's passes over it; each reads through its own offset.
class AudioSource {
public:
  AudioSource(base::Fd fd, const std::string& path)
      : fd_(std::move(fd)), size_(regularFileSize(fd_.get(), path)) {}

  int fd() const { return fd_.get(); }
  std::int64_t size() const { return size_; }

private:
  base::Fd fd_;
  std::int64_t size_ = 0;
};

// One pass's position in the shared file, for FFmpeg's I/O callbacks.
struct Cursor {
  std::shared_ptr<const AudioSource> source;
  std::int64_t offset = 0;

  static int read(void* opaque, std::uint8_t* buffer, int size) {
    auto* cursor = static_cast<Cursor*>(opaque);
    while (true) {
      const ssize_t n = ::pread(cursor->source->fd(), buffer, static_cast<size_t>(size),
                                static_cast<off_t>(cursor->offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return AVERROR(errno);
      if (n == 0) return AVERROR_EOF;
      cursor->offset += n;
      return static_cast<int>(n);
    }
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* cursor = static_cast<Cursor*>(opaque);
    struct stat st {};
    const auto size = [&]() -> std::int64_t {
      return ::fstat(cursor->source->fd(), &st) == 0 ? st.st_size : cursor->source->size();
    };
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE:
        return size();
      case SEEK_SET:
        break;
      case SEEK_CUR:
        offset += cursor->offset;
        break;
      case SEEK_END:
        offset += size();
        break;
      default:
        return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    cursor->offset = offset;
    return offset;
  }
};

// Refuses every further file FFmpeg would open on its own (playlists,
// references to other files): the tool reads the one file it was given.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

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

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct IoFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// One pass over the best audio stream of a file: demuxing and decoding,
// frame by frame, from the start.
class StreamDecoder {
public:
  StreamDecoder(const std::string& path, std::shared_ptr<const AudioSource> source)
      : path_(path),
        cursor_(std::make_unique<Cursor>(Cursor{source, 0})),
        allowance_(audioAllowance(source->size())) {
    constexpr int kBufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (!buffer) failOpen(path, AVERROR(ENOMEM));
    io_.reset(avio_alloc_context(buffer, kBufferSize, 0, cursor_.get(), &Cursor::read, nullptr,
                                 &Cursor::seek));
    if (!io_) {
      av_free(buffer);
      failOpen(path, AVERROR(ENOMEM));
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) failOpen(path, AVERROR(ENOMEM));
    raw->pb = io_.get();
    raw->io_open = &refuseOpen;
    // On failure avformat_open_input frees the context (but not our I/O).
    int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (rc < 0) failOpen(path, rc);
    format_.reset(raw);

    rc = avformat_find_stream_info(format_.get(), nullptr);
    if (rc < 0) failOpen(path, rc);

    const AVCodec* codec = nullptr;
    rc = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (rc == AVERROR_STREAM_NOT_FOUND) {
      fail(rc, "audio file " + quoted(path) + " has no audio stream");
    }
    if (rc < 0) failDecode(path, rc);
    streamIndex_ = rc;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      if (static_cast<int>(i) != streamIndex_) format_->streams[i]->discard = AVDISCARD_ALL;
    }

    const AVCodecParameters* par = stream()->codecpar;
    if (!usableSampleRate(par->sample_rate)) failSampleRate(path, par->sample_rate);

    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) failOpen(path, AVERROR(ENOMEM));
    rc = avcodec_parameters_to_context(codec_.get(), par);
    if (rc < 0) failOpen(path, rc);
    rc = avcodec_open2(codec_.get(), codec, nullptr);
    if (rc < 0) failDecode(path, rc);

    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet_ || !frame_) failOpen(path, AVERROR(ENOMEM));
  }

  const AVFormatContext& format() const { return *format_; }
  const AVStream* stream() const { return format_->streams[streamIndex_]; }
  // Seconds of audio the file may hold at most, given its size.
  double allowance() const { return allowance_; }

  // The next decoded frame, valid until the next call; null once the stream
  // has ended. A packet the decoder rejects as invalid is skipped, as the
  // ffmpeg command line does, so one damaged spot does not lose the whole
  // file; a stream in which nothing at all decodes is an error.
  const AVFrame* next() {
    while (true) {
      av_frame_unref(frame_.get());
      int rc = avcodec_receive_frame(codec_.get(), frame_.get());
      if (rc >= 0) {
        anyDecoded_ = true;
        const int rate =
            frame_->sample_rate > 0 ? frame_->sample_rate : stream()->codecpar->sample_rate;
        if (!usableSampleRate(rate)) failSampleRate(path_, rate);
        decodedSeconds_ += static_cast<double>(frame_->nb_samples) / rate;
        if (decodedSeconds_ > allowance_) failTooMuchAudio();
        return frame_.get();
      }
      // A drained decoder reports AVERROR_EOF; one that still asks for
      // input after the end marker has nothing more either.
      if (rc == AVERROR_EOF || (rc == AVERROR(EAGAIN) && flushSent_)) {
        if (!anyDecoded_ && firstError_ != 0) failDecode(path_, firstError_);
        return nullptr;
      }
      if (rc != AVERROR(EAGAIN)) {
        if (rc != AVERROR_INVALIDDATA) failDecode(path_, rc);
        noteError(rc);
        continue;
      }
      feedDecoder();
    }
  }

private:
  [[noreturn]] void failTooMuchAudio() const {
    fail(kTooMuchAudio, "cannot decode audio file " + quoted(path_) +
                            ": it holds more audio than a file of " +
                            std::to_string(cursor_->source->size()) + " bytes can (over " +
                            std::to_string(static_cast<std::int64_t>(allowance_)) + " s)");
  }

  void noteError(int rc) {
    if (firstError_ == 0) firstError_ = rc;
  }

  // Sends the next packet of our stream, or the end-of-stream marker.
  void feedDecoder() {
    while (true) {
      int rc = av_read_frame(format_.get(), packet_.get());
      if (rc == AVERROR_EOF) {
        avcodec_send_packet(codec_.get(), nullptr);
        flushSent_ = true;
        return;
      }
      if (rc < 0) failDecode(path_, rc);
      const bool ours = packet_->stream_index == streamIndex_;
      if (ours) rc = avcodec_send_packet(codec_.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (!ours) continue;
      if (rc == AVERROR_INVALIDDATA) {
        noteError(rc);
        continue;
      }
      if (rc < 0) failDecode(path_, rc);
      return;
    }
  }

  std::string path_;
  // Declared in this order so that the format context goes first, then the
  // I/O context it reads through, then the cursor behind that.
  std::unique_ptr<Cursor> cursor_;
  std::unique_ptr<AVIOContext, IoFree> io_;
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVCodecContext, CodecCloser> codec_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  int streamIndex_ = -1;
  bool flushSent_ = false;
  bool anyDecoded_ = false;
  int firstError_ = 0;
  double allowance_ = 0;
  double decodedSeconds_ = 0;
};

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

// Decoded frames counted in frames of the stream's rate. A stream can
// change rate mid-way (concatenated MP3s); each run at one rate is rescaled
// once as a whole, so rounding does not pile up frame by frame.
class FrameTally {
public:
  explicit FrameTally(int streamRate) : streamRate_(streamRate) {}

  void add(std::int64_t frames, int rate) {
    if (rate <= 0) rate = streamRate_;
    if (rate != runRate_) {
      done_ += runTotal();
      runRate_ = rate;
      run_ = 0;
    }
    run_ += frames;
  }
  std::int64_t total() const { return done_ + runTotal(); }

private:
  std::int64_t runTotal() const {
    return runRate_ == streamRate_ || run_ == 0 ? run_ : av_rescale(run_, streamRate_, runRate_);
  }

  int streamRate_;
  int runRate_ = 0;
  std::int64_t run_ = 0;
  std::int64_t done_ = 0;
};

std::int64_t countFramesByDecoding(const std::string& path,
                                   std::shared_ptr<const AudioSource> source, int sampleRate) {
  StreamDecoder counter(path, std::move(source));
  FrameTally tally(sampleRate);
  while (const AVFrame* frame = counter.next()) tally.add(frame->nb_samples, frame->sample_rate);
  return tally.total();
}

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
    length_ = containerLength(decoder_, sampleRate_);
    // A separate pass, so that `decoder_` still starts at the beginning.
    if (length_ < 0) length_ = countFramesByDecoding(path, source, sampleRate_);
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
