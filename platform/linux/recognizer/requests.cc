/*
 * Reads the socket one recvmsg at a time, the bytes going to the splitter and the descriptors to a
 * queue. Nothing but arrival order ties a descriptor to its frame, so the caller must take one for
 * each frame that brings one.
 */
#include "platform/linux/recognizer/requests.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/linux/frames/recognizer_protocol.h"

namespace clipwright::linux_platform::speech {

int Requests::fd() { return kInputDescriptor; }

bool Requests::receive() {
  char buffer[4096];
  iovec data{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(kInputDescriptor, &message, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  // A closed socket (0) and a failed read end the requests alike.
  if (n <= 0) return false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header too: with a 16-byte header, a length of 24 leaves 8 bytes, two
    // descriptors.
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      descriptors_.emplace_back(fd);
    }
  }
  splitter_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

base::Fd Requests::takeDescriptor() {
  if (descriptors_.empty()) return {};
  base::Fd fd = std::move(descriptors_.front());
  descriptors_.pop_front();
  return fd;
}

}  // namespace clipwright::linux_platform::speech
