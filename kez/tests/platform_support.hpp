#pragma once

// What the tests need from the system where Linux and macOS differ, one
// #if per difference.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#ifdef __APPLE__
#include <sys/param.h>
#endif

namespace kez::testing {

/// pipe2(fds, O_CLOEXEC): both ends close-on-exec. Returns 0, or -1 with errno.
inline int make_cloexec_pipe(int fds[2]) {
#ifdef __APPLE__
  // macOS has no pipe2. Between pipe() and the flags another thread's child
  // could inherit the ends; these tests start children from one thread only.
  if (::pipe(fds) != 0) {
    return -1;
  }
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return -1;
    }
  }
  return 0;
#else
  return ::pipe2(fds, O_CLOEXEC);
#endif
}

/// poll with a timeout finer than a millisecond where the system has one (ppoll).
inline int poll_for(std::span<pollfd> fds, std::chrono::nanoseconds timeout) {
#ifdef __APPLE__
  // macOS has no ppoll: round up to poll's whole milliseconds.
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  return ::poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(millis.count()));
#else
  const timespec wait{.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000),
                      .tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000)};
  return ::ppoll(fds.data(), fds.size(), &wait, nullptr);
#endif
}

/// The folder that lists this process's open descriptors by number.
inline std::filesystem::path open_descriptor_dir() {
#ifdef __APPLE__
  return "/dev/fd";
#else
  return "/proc/self/fd";
#endif
}

/// The path of the file open at fd, for messages; empty when it cannot be told.
inline std::string descriptor_target(int fd) {
#ifdef __APPLE__
  std::array<char, MAXPATHLEN> path{};
  return ::fcntl(fd, F_GETPATH, path.data()) == 0 ? std::string(path.data()) : std::string();
#else
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
#endif
}

}  // namespace kez::testing
