// An owned file descriptor: closed when its owner goes away, moved but never
// copied, so that every descriptor the tool opens has exactly one owner.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace clipwright::base {

class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller; this owner then holds none.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now. Returns 0 (also when none was held) or the
  // errno value of close(2), which a writer of a file must not ignore (it
  // may report a write that was lost); the descriptor is gone either way.
  int close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  }

private:
  int fd_ = -1;  // -1: none
};

}  // namespace clipwright::base
