// An owned file descriptor: closed when its owner goes away, moved but never
// copied, so that every descriptor the tool opens has exactly one owner.
#pragma once

#include <unistd.h>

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
  // Closes the descriptor now; a close error has nothing left to report.
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

private:
  int fd_ = -1;  // -1: none
};

}  // namespace clipwright::base
