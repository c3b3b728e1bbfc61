// The audio file as FFmpeg's readers see it: one open regular file, shared
// by every pass over it, and each pass's own position in it, so that passes
// in this process and in others read the same open file without moving
// each other's offsets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/fd.h"

namespace clipwright::linux_platform::audio {

// The audio file, open for reading, known to be a regular file. Shared by
// the reader's passes over it; each reads through its own offset.
class AudioSource {
public:
  // Throws an Error (audio domain) unless `fd` is open on a regular file.
  AudioSource(base::Fd fd, const std::string& path);

  int fd() const { return fd_.get(); }
  std::int64_t size() const { return size_; }

private:
  base::Fd fd_;
  std::int64_t size_ = 0;
};

// One pass's position in the shared file, for FFmpeg's I/O callbacks
// (avio_alloc_context's read_packet and seek, with the cursor as opaque).
struct Cursor {
  std::shared_ptr<const AudioSource> source;
  std::int64_t offset = 0;

  // Up to `size` bytes from the cursor on; AVERROR_EOF at the end, or the
  // failed read's errno as an AVERROR.
  static int read(void* opaque, std::uint8_t* buffer, int size);
  // Moves the cursor as lseek would, or answers AVSEEK_SIZE with the file's
  // size now.
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
};

}  // namespace clipwright::linux_platform::audio
