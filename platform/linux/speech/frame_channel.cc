/*
 * Turns pipe reads of any size into whole frames, emptying the splitter before awaiting more
 * bytes.
 */
#include "platform/linux/speech/frame_channel.h"

#include <asio/redirect_error.hpp>

namespace clipwright::linux_platform::speech {

int FrameChannel::assign(base::Fd fd) {
  std::error_code error;
  descriptor_.assign(fd.get(), error);
  if (error) return error.value();
  fd.release();  // owned by the descriptor now
  return 0;
}

Async<std::optional<frames::Frame>> FrameChannel::next() {
  for (;;) {
    if (std::optional<frames::Frame> frame = splitter_.next()) co_return frame;
    // Tested after next(), which sets the flag; good frames ahead have already gone out.
    if (splitter_.garbage()) co_return frames::Frame{frames::Kind{0}, {}};
    std::error_code ec;
    const std::size_t n = co_await descriptor_.async_read_some(
        asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // End of file arrives as an error too; 3 bytes of a header left here mean a cut-off frame.
      if (!splitter_.empty()) co_return frames::Frame{frames::Kind{0}, {}};
      co_return std::nullopt;
    }
    splitter_.append(buffer_.data(), n);
  }
}

void FrameChannel::close() {
  // A pending next() then ends through its error branch.
  std::error_code ignored;
  descriptor_.close(ignored);
}

}  // namespace clipwright::linux_platform::speech
