/*
 * Gives FFmpeg read and seek callbacks over one shared descriptor. Each cursor keeps its own
 * offset and passes it to positioned reads, so the descriptor's own file position plays no part
 * and several passes can interleave.
 */
#include "platform/linux/audio/audio_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "platform/base/fd_io.h"
#include "platform/linux/audio/audio_descriptor.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace clipwright::linux_platform::audio {

// Members are initialized in declaration order, so `fd_` already owns the descriptor when it is
// measured; the parameter has been moved from by then.
AudioSource::AudioSource(base::Fd fd, const std::string& path)
    : fd_(std::move(fd)), size_(regularFileSize(fd_.get(), path)) {}

int Cursor::read(void* opaque, std::uint8_t* buffer, int size) {
  auto* cursor = static_cast<Cursor*>(opaque);
  std::size_t count = 0;
  const int error = base::readUpToAt(cursor->source->fd(), cursor->offset, buffer,
                                     static_cast<std::size_t>(size), count);
  cursor->offset += static_cast<std::int64_t>(count);
  // What came before a failed read is handed out; the next call meets the
  // failure again.
  if (count > 0) return static_cast<int>(count);
  if (error) return AVERROR(error);
  return AVERROR_EOF;
}

std::int64_t Cursor::seek(void* opaque, std::int64_t offset, int whence) {
  auto* cursor = static_cast<Cursor*>(opaque);
  struct stat st {};
  // Asks for the current size, and falls back to the one taken at opening if that fails.
  const auto size = [&]() -> std::int64_t {
    return ::fstat(cursor->source->fd(), &st) == 0 ? st.st_size : cursor->source->size();
  };
  // FFmpeg may combine AVSEEK_FORCE with the mode, so it is masked out first.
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
  // An offset past the end is accepted, as lseek does.
  if (offset < 0) return AVERROR(EINVAL);
  cursor->offset = offset;
  return offset;
}

}  // namespace clipwright::linux_platform::audio
