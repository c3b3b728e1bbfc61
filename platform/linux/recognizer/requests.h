// The tool's requests as the recognizer reads them: frames on descriptor 3,
// a socket, and the descriptors that come with them (each `decode` brings
// the audio file's). Internal to the recognizer executable.
#pragma once

#include <deque>
#include <optional>

#include "platform/base/fd.h"
#include "platform/linux/frames/frames.h"

namespace clipwright::linux_platform::speech {

class Requests {
public:
  // The socket the requests come on, for a poll.
  static int fd();
  // Reads what the tool sent; false once it has gone (or sent garbage).
  bool receive();
  // The next whole frame, if one has arrived; none ever again once the bytes
  // cannot be frames (then garbage()).
  std::optional<frames::Frame> next() { return splitter_.next(); }
  bool garbage() const { return splitter_.garbage(); }
  // The oldest descriptor received and not yet taken; none if there is none.
  base::Fd takeDescriptor();

private:
  frames::Splitter splitter_;
  std::deque<base::Fd> descriptors_;
};

}  // namespace clipwright::linux_platform::speech
