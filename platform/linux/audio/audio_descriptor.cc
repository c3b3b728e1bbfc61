/*
 * Opens a path as a regular file and measures an open one, reporting refusals as audio-domain
 * Errors that share one opening phrase. System failures carry the negated errno, while a file of
 * the wrong kind gets a code of its own and is described from its mode.
 */
#include "platform/linux/audio/audio_descriptor.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "platform/base/regular_file.h"
#include "platform/error.h"
#include "platform/linux/error_codes.h"

namespace clipwright::linux_platform {

namespace {

std::string context(const std::string& path) { return "cannot open audio file \"" + path + "\""; }

// The audio domain's codes for system failures are FFmpeg's: the negated
// errno value.
[[noreturn]] void failSystem(const std::string& path, int error) {
  throw Error(kAudioDomain, -error, context(path) + ": " + systemMessage(error));
}

const char* kindOfFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

[[noreturn]] void failNotRegular(const std::string& path, mode_t mode) {
  throw Error(kAudioDomain, kNotARegularFile,
              context(path) + ": it is " + kindOfFile(mode) + ", not a regular file");
}

}  // namespace

base::Fd openAudioDescriptor(const std::string& path) {
  base::Fd fd;
  mode_t found = 0;
  const int error = base::openRegularFile(path, fd, &found);
  // These two results come first because the general case below would give an error number without
  // naming the kind of file.
  if (error == EISDIR || error == base::kNotRegularFile) failNotRegular(path, found);
  if (error) failSystem(path, error);
  return fd;
}

// `path` serves only the messages; the check is on the descriptor, so it holds even if the path
// now names another file.
std::int64_t regularFileSize(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) failSystem(path, errno);
  if (!S_ISREG(st.st_mode)) failNotRegular(path, st.st_mode);
  return st.st_size;
}

}  // namespace clipwright::linux_platform
