// One pass over the best audio stream of a file through FFmpeg: demuxing
// and decoding, frame by frame, from the start, with the checks every pass
// makes (a usable sample rate, no more audio than the file's size allows).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/linux/audio/audio_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace clipwright::linux_platform::audio {

// Throws the audio domain's Error for FFmpeg's `code`: `cannot decode audio
// file "<path>": <FFmpeg's words for it>`.
[[noreturn]] void failDecode(const std::string& path, int code);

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

class StreamDecoder {
public:
  // Opens the file's best audio stream through a cursor of its own over
  // `source`. Throws an Error (audio domain) when the file cannot be opened,
  // has no audio stream, or has a sample rate the recognizer cannot take.
  StreamDecoder(const std::string& path, std::shared_ptr<const AudioSource> source);

  const AVFormatContext& format() const { return *format_; }
  const AVStream* stream() const { return format_->streams[streamIndex_]; }
  // Seconds of audio the file may hold at most, given its size.
  double allowance() const { return allowance_; }

  // The next decoded frame, valid until the next call; null once the stream
  // has ended. A packet the decoder rejects as invalid is skipped, as the
  // ffmpeg command line does, so one damaged spot does not lose the whole
  // file; a stream in which nothing at all decodes is an error.
  const AVFrame* next();

private:
  [[noreturn]] void failTooMuchAudio() const;
  void noteError(int rc);
  // Sends the next packet of our stream, or the end-of-stream marker.
  void feedDecoder();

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

}  // namespace clipwright::linux_platform::audio
