/*
 * Decodes one audio stream of a file into frames, pulled one at a time by the caller. The
 * constructor reads the source through its own cursor, picks the best audio stream and opens its
 * decoder; any failure there throws an audio-domain Error naming the path. After that, next() asks
 * the decoder for a frame and calls feedDecoder() when it wants input, until the end marker has
 * been sent and the decoder is drained. Damaged data is skipped, and its first error surfaces only
 * if nothing decodes.
 */
#include "platform/linux/audio/stream_decoder.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/error.h"
#include "platform/linux/decoded_audio.h"
#include "platform/linux/error_codes.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace clipwright::linux_platform::audio {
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

// Both bounds are inclusive: 4000 and 384000 pass, 3999 and 384001 do not. Zero and negative rates
// fail too, so next() can divide by a rate that passed.
bool usableSampleRate(int rate) { return rate >= kMinimumSampleRate && rate <= kMaximumSampleRate; }

[[noreturn]] void failSampleRate(const std::string& path, int rate) {
  fail(kUnusableSampleRate, "audio file " + quoted(path) + " has a sample rate of " +
                                std::to_string(rate) + " Hz; the recognizer takes " +
                                std::to_string(kMinimumSampleRate) + " to " +
                                std::to_string(kMaximumSampleRate) + " Hz");
}

// The most audio, in seconds, that a file of `bytes` bytes may decode to.
double audioAllowance(std::int64_t bytes) {
  // The floor governs small files; above it the allowance grows in proportion to the file size.
  return std::max(kMinimumAudioAllowance,
                  static_cast<double>(bytes) / static_cast<double>(kBytesPerSecondOfAudio));
}

// Refuses every further file FFmpeg would open on its own (playlists,
// references to other files): the tool reads the one file it was given.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

}  // namespace

[[noreturn]] void failDecode(const std::string& path, int code) {
  fail(code, "cannot decode audio file " + quoted(path) + ": " + ffmpegMessage(code));
}

// The cursor copies `source` rather than moving it, because the allowance still reads its size.
StreamDecoder::StreamDecoder(const std::string& path, std::shared_ptr<const AudioSource> source)
    : path_(path),
      cursor_(std::make_unique<Cursor>(Cursor{source, 0})),
      allowance_(audioAllowance(source->size())) {
  constexpr int kBufferSize = 1 << 16;
  // FFmpeg may free or replace this buffer, so it must come from av_malloc. Until the I/O context
  // exists, it has to be freed by hand.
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
  // With pb set before opening, FFmpeg reads through the cursor and does not open `path` itself.
  raw->pb = io_.get();
  raw->io_open = &refuseOpen;
  // On failure avformat_open_input frees the context (but not our I/O).
  int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (rc < 0) failOpen(path, rc);
  format_.reset(raw);

  // Packets read ahead here are queued and returned by av_read_frame later, so decoding still
  // starts at the beginning.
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

const AVFrame* StreamDecoder::next() {
  while (true) {
    // Releases the previous frame, so a returned pointer is valid only until the next call.
    av_frame_unref(frame_.get());
    int rc = avcodec_receive_frame(codec_.get(), frame_.get());
    if (rc >= 0) {
      anyDecoded_ = true;
      const int rate =
          frame_->sample_rate > 0 ? frame_->sample_rate : stream()->codecpar->sample_rate;
      if (!usableSampleRate(rate)) failSampleRate(path_, rate);
      // Each frame counts at its own rate, since a stream can change rate: 1152 samples add 0.072
      // s at 16000 Hz but about 0.026 s at 44100 Hz.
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

void StreamDecoder::failTooMuchAudio() const {
  fail(kTooMuchAudio, "cannot decode audio file " + quoted(path_) +
                          ": it holds more audio than a file of " +
                          std::to_string(cursor_->source->size()) + " bytes can (over " +
                          std::to_string(static_cast<std::int64_t>(allowance_)) + " s)");
}

void StreamDecoder::noteError(int rc) {
  if (firstError_ == 0) firstError_ = rc;
}

void StreamDecoder::feedDecoder() {
  while (true) {
    int rc = av_read_frame(format_.get(), packet_.get());
    if (rc == AVERROR_EOF) {
      // A null packet starts draining, which releases frames the decoder still holds. flushSent_
      // then keeps next() from asking for input forever.
      avcodec_send_packet(codec_.get(), nullptr);
      flushSent_ = true;
      return;
    }
    if (rc < 0) failDecode(path_, rc);
    const bool ours = packet_->stream_index == streamIndex_;
    // next() calls this only after the decoder reported EAGAIN, so it has room for a packet.
    if (ours) rc = avcodec_send_packet(codec_.get(), packet_.get());
    // Unreferenced before the result is examined, so skipping, failing and returning all release
    // the packet.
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

}  // namespace clipwright::linux_platform::audio
