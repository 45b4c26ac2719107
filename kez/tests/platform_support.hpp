#pragma once

// What the tests need from the system where Linux, macOS and Windows differ,
// one #if per difference.

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef __APPLE__
#include <sys/param.h>
#endif

namespace kez::testing {

/// Creates a new folder in parent named prefix and six random characters; its path. Throws
/// std::runtime_error when none can be made.
inline std::filesystem::path make_temp_dir(const std::filesystem::path& parent,
                                           std::string_view prefix) {
#ifdef _WIN32
  // Windows has no mkdtemp; creating a folder fails when the name is taken,
  // which makes the name this test's alone as mkdtemp does.
  constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) {
      name += kLetters[random() % kLetters.size()];
    }
    std::error_code error;
    if (std::filesystem::create_directory(parent / name, error)) {
      return parent / name;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " + parent.string());
#else
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  return name.data();
#endif
}

/// Whether a folder can hold a FIFO. Windows has none (its named pipes live in a device of their
/// own, never in a folder), so there is no such file to plant in a home.
#ifdef _WIN32
inline constexpr bool kFoldersHoldFifos = false;
#else
inline constexpr bool kFoldersHoldFifos = true;
#endif

/// Makes a FIFO at path; true when it was made (never on Windows: see kFoldersHoldFifos).
inline bool make_fifo([[maybe_unused]] const std::filesystem::path& path) {
#ifdef _WIN32
  return false;
#else
  return ::mkfifo(path.c_str(), 0644) == 0;
#endif
}

#ifdef _WIN32
/// The Unix path wine keeps the file at for the Windows path, or empty when this is not wine.
inline std::string wine_unix_path(const std::filesystem::path& path) {
  using UnixFileName = char*(CDECL*)(LPCWSTR);
  const auto unix_file_name = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* unix_path = unix_file_name == nullptr ? nullptr : unix_file_name(path.c_str());
  if (unix_path == nullptr) {
    return {};
  }
  std::string result = unix_path;
  ::HeapFree(::GetProcessHeap(), 0, unix_path);
  return result;
}

/// Runs a Unix command beside wine and waits for it; false when this is not wine or it failed.
inline bool run_wine_host_command(std::vector<std::string> arguments) {
  using UnixSpawn = LONG(CDECL*)(char* const*, int);
  const auto spawn = reinterpret_cast<UnixSpawn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp")));
  if (spawn == nullptr) {
    return false;
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  return spawn(argv.data(), 1) == 0;
}
#endif

/// Plants a symlink at link that leads to target (a folder when directory is set); true when the
/// link is there. On Windows that takes the right to make symlinks (developer mode or an
/// administrator); wine makes none through its own calls (CreateSymbolicLinkW answers success
/// and makes nothing, a junction is refused), so there the link is made as a Unix symlink beside
/// wine, which wine's calls then follow without telling: the same attack through another door.
inline bool plant_symlink(const std::filesystem::path& target, const std::filesystem::path& link,
                          bool directory = false) {
  std::error_code error;
  if (directory) {
    std::filesystem::create_directory_symlink(target, link, error);
  } else {
    std::filesystem::create_symlink(target, link, error);
  }
#ifdef _WIN32
  if (std::filesystem::exists(std::filesystem::symlink_status(link, error))) {
    return true;
  }
  // wine names a missing target's folder, and a missing link's, all the
  // same. Its own calls follow the link, so ln's answer is the one to trust.
  const std::string unix_target = wine_unix_path(target);
  const std::string unix_link = wine_unix_path(link);
  return !unix_target.empty() && !unix_link.empty() &&
         run_wine_host_command({"/bin/ln", "-s", unix_target, unix_link});
#else
  return !error;
#endif
}

/// Removes a link plant_symlink made, never what it leads to. wine deletes through a Unix symlink
/// (its calls see the target), so there the link goes beside wine.
inline void remove_planted_link(const std::filesystem::path& link) {
#ifdef _WIN32
  const std::string unix_link = wine_unix_path(link);
  if (!unix_link.empty() && run_wine_host_command({"/bin/rm", "-f", unix_link})) {
    return;
  }
#endif
  std::filesystem::remove(link);
}

/// The id of a process that ran a moment ago and has ended: none has it now.
inline std::int64_t ended_process_id() {
#ifdef _WIN32
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::wstring command = L"cmd.exe /c exit 0";
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
    throw std::runtime_error("cannot start cmd.exe");
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return process.dwProcessId;
#else
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
#endif
}

/// True when these tests run under wine, which differs from Windows where some tests look: its
/// calls follow a Unix symlink without showing a reparse point, it names a folder's handle by
/// the path the folder had when it was opened, and it runs no System process.
inline bool under_wine() {
#ifdef _WIN32
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

/// The id of a process that always runs as another user: init (1) on POSIX systems, the System
/// process (4) on Windows; 0 under wine, which runs none.
inline std::int64_t other_users_process_id() {
#ifdef _WIN32
  return under_wine() ? 0 : 4;
#else
  return 1;
#endif
}

/// Whether a file's read-only mode keeps this process, and the kez it starts as itself, from
/// writing it. Root passes every mode on POSIX (the tests then run kez as nobody), and so does
/// wine run by root, which keeps the read-only attribute in the Unix mode bits.
inline bool read_only_binds_this_user() {
  static const bool binds = [] {
    const std::filesystem::path probe =
        make_temp_dir(std::filesystem::temp_directory_path(), "kez-read-only-") / "probe";
    { std::ofstream(probe) << "probe"; }
    std::filesystem::permissions(probe,
                                 std::filesystem::perms::owner_write |
                                     std::filesystem::perms::group_write |
                                     std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    const bool refused = !std::ofstream(probe, std::ios::app);
    std::error_code ignored;
    std::filesystem::permissions(probe, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(probe.parent_path(), ignored);
    return refused;
  }();
  return binds;
}

/// This process's id.
inline std::int64_t own_process_id() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return ::getpid();
#endif
}

#ifndef _WIN32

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

#endif

}  // namespace kez::testing
