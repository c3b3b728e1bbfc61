// Event lines on a descriptor (the process's fd 1). A reader must never see
// a torn or a glued line, so each line is written whole: across short
// writes, EINTR, and a descriptor that is full (it waits until the
// descriptor takes more). Once a write fails, nothing more is written for
// the rest of the run: the fragment a failure may leave is never followed by
// another event, which a reader would see glued onto it.
//
// Waiting never keeps the process from ending: it waits for the descriptor
// and for a second one that becomes readable when the process is asked to
// end (the process's signalfd) at once, and that request wins over a
// descriptor that is writable at the same moment. A pipe's line that the
// pipe could hold whole is begun only once the pipe has room for all of it,
// so a request that comes while it waits leaves no part of it behind.
//
// The writer never blocks in a write for long, and never changes a
// description it shares with the host: fd 1 is usually a blocking pipe that
// the host holds too. A pipe, a FIFO or a terminal is written through a
// description of its own, opened again through /proc/self/fd with
// O_NONBLOCK, when that opens the same file (a pty's master would open a new
// terminal instead: it is never opened again); a socket is written with
// MSG_DONTWAIT. Where neither works (no /proc, a pipe or a terminal the
// process may not open again, a pty's master), the shared blocking
// descriptor is written only once poll says it takes more: at most PIPE_BUF
// bytes at a time for a pipe, which a pipe with a free slot takes at once;
// a terminal's write, which blocks until it has taken every byte, is cut
// short by a timer's signal every 50 ms to look for a request to end. Other
// files (regular files) are written as they are.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/base/fd.h"

namespace clipwright::linux_platform {

enum class Written {
  whole,        // the line went out whole
  dropped,      // the descriptor failed or, once waiting has stopped, could not take it at once
  interrupted,  // the process was asked to end while the line waited
};

class LineWriter {
public:
  // Writes to `fd` as it is. `interruptions`, unless -1, is a descriptor that
  // becomes readable when the process is asked to end.
  LineWriter(int fd, int interruptions) : LineWriter(fd, interruptions, base::Fd(), false) {}
  // Writes to `fd`, a descriptor the process shares with others (its fd 1),
  // through a description of its own where it can.
  static std::unique_ptr<LineWriter> shared(int fd, int interruptions);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `line` completely, from any thread (one line at a time). A line
  // that was interrupted after a part of it went out, and every failure,
  // end the writing for good. The request that interrupted a line is left
  // for the caller to take from `interruptions`.
  Written write(std::string_view line);

  // From now on no line waits: one is written only when the descriptor
  // takes it whole at once, and dropped otherwise. For the last event of a
  // process that is ending.
  void stopWaiting() { waiting_.store(false); }

private:
  // `owned`, when it holds one, is `fd`: a description the writer opened.
  LineWriter(int fd, int interruptions, base::Fd owned, bool socket);
  enum class Ready { yes, broken, interrupted };
  Ready await(bool forRoom);
  bool roomFor(std::size_t size) const;
  long put(std::string_view bytes);
  long writeCutShort(std::string_view bytes);

  std::mutex mutex_;
  int fd_;
  int interruptions_;
  base::Fd owned_;
  bool socket_;
  bool blocking_ = false;     // a shared descriptor in blocking mode
  bool cutShort_ = false;     // a blocking device: every write is cut short by a timer
  std::size_t capacity_ = 0;  // a pipe's size in bytes; 0 for anything else
  bool failed_ = false;
  std::atomic<bool> waiting_{true};
};

}  // namespace clipwright::linux_platform
