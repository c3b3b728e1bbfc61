/*
 * Writes reply frames to the one descriptor held in replyDescriptor, and ties the process's life
 * to its parent's.
 */
#include "platform/linux/recognizer/replies.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <tuple>

#include "platform/base/fd_io.h"
#include "platform/linux/frames/frames.h"
#include "platform/linux/frames/recognizer_protocol.h"

namespace clipwright::linux_platform::speech {

namespace {
// The process's reply channel (see sendRepliesTo).
int replyDescriptor = kRepliesDescriptor;
}  // namespace

void sendRepliesTo(int fd) { replyDescriptor = fd; }

void send(const std::string& bytes) {
  if (base::writeAll(replyDescriptor, bytes) != 0) ::_exit(1);
}

void sendFailure(std::uint64_t index, const Error& error) {
  frames::Writer frame(frames::Kind::failed);
  send(frame.u64(index)
           .str(error.domain())
           .i64(error.code())
           .str(error.localizedDescription())
           .bytes());
}

void sendSystemError(int error) {
  // The length, 4, counts the value alone, not the kind byte. Both numbers go lowest byte first,
  // so error 12 ends the frame with 0c 00 00 00.
  char frame[9] = {4, 0, 0, 0, static_cast<char>(frames::Kind::systemError)};
  const auto value = static_cast<std::uint32_t>(error);
  for (int i = 0; i < 4; ++i) frame[5 + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  std::ignore = base::writeAll(replyDescriptor, std::string_view(frame, sizeof frame));
}

bool dieWithParent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  // Asked only after the signal is set: a parent that died before that sends none, but its child
  // has another parent by then, so the ids differ.
  return ::getppid() == parent;
}

}  // namespace clipwright::linux_platform::speech
