// Frames from a child process's reply pipe, read on the main executor
// without blocking it. Internal to the tool.
#pragma once

#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <optional>

#include "platform/base/fd.h"
#include "platform/linux/frames/frames.h"
#include "platform/runtime.h"

namespace clipwright::linux_platform::speech {

class FrameChannel {
public:
  explicit FrameChannel(Executor ex) : descriptor_(ex) {}

  // Reads from `fd` from now on; the errno value when it cannot be watched.
  [[nodiscard]] int assign(base::Fd fd);

  // The next whole frame; none once the writer closed its end and nothing
  // is left over. A frame of kind 0 stands for bytes that cannot be frames
  // (or a stream that ended inside one).
  Async<std::optional<frames::Frame>> next();

  void close();

private:
  asio::posix::stream_descriptor descriptor_;
  frames::Splitter splitter_;
  std::array<char, 65536> buffer_{};
};

}  // namespace clipwright::linux_platform::speech
