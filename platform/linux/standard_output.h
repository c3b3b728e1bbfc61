// Event lines on a descriptor (the process's fd 1). A reader must never see
// a torn or a glued line, so each line is written whole: across short
// writes, EINTR, and a non-blocking descriptor that is full (it waits until
// the descriptor takes more). Once a write fails, nothing more is written for
// the rest of the run: the fragment a failure may leave is never followed by
// another event, which a reader would see glued onto it.
#pragma once

#include <string_view>

namespace clipwright::linux_platform {

class LineWriter {
public:
  explicit LineWriter(int fd) : fd_(fd) {}

  // Writes `bytes` completely; false when they were not (all) written now
  // or an earlier write failed.
  bool write(std::string_view bytes);

private:
  int fd_;
  bool failed_ = false;
};

}  // namespace clipwright::linux_platform
