#pragma once

#include <unistd.h>

#include <utility>

namespace kez {

/// Owns a POSIX file descriptor and closes it exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  /// Takes ownership of fd (a negative fd means "none").
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  /// The descriptor, or -1 when none is held.
  int get() const { return fd_; }
  /// True when a descriptor is held.
  explicit operator bool() const { return fd_ >= 0; }
  /// Closes the held descriptor now and reports whether close succeeded.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }
  /// Gives up ownership: returns the descriptor and holds none.
  int release() { return std::exchange(fd_, -1); }
  /// Closes the held descriptor (if any) and takes fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace kez
