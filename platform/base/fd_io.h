// Whole writes to a descriptor: the loop over partial writes and EINTR that
// every writer of files, pipes and standard output needs.
#pragma once

#include <string_view>

namespace clipwright::base {

// Writes all of `bytes` to `fd`, retrying partial writes and EINTR. Returns
// 0, or the errno value of the write that failed (EIO for a write that took
// nothing). Never raises SIGPIPE's default action itself: the process
// decides that (the tool ignores SIGPIPE).
int writeAll(int fd, std::string_view bytes);

}  // namespace clipwright::base
