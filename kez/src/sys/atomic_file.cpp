#include "sys/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "sys/errno_error.hpp"
#include "sys/flush.hpp"
#include "sys/random_bytes.hpp"
#include "sys/unique_fd.hpp"

namespace kez {
namespace {

constexpr std::string_view kTempAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Enough tries that only a directory already full of our names fails them all.
constexpr int kTempNameTries = 100;

std::string random_suffix() {
  std::array<unsigned char, kTempNameSuffixLength> bytes{};
  fill_random(bytes);
  std::string suffix;
  for (const unsigned char byte : bytes) {
    suffix += kTempAlphabet[byte % kTempAlphabet.size()];
  }
  return suffix;
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + kTempNameSuffixLength && name.starts_with(prefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return kTempAlphabet.find(c) != std::string_view::npos; });
}

void write_all(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_errno("cannot write " + path);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

StagedFile::StagedFile(const DirFd& dir, std::string target, const std::string& temp_prefix,
                       std::string_view content)
    : dir_(dir.duplicate()), target_(std::move(target)) {
  // O_EXCL never opens what is already there, symlink or not; the temp file
  // shares the target's directory so the rename stays atomic.
  UniqueFd fd;
  std::string name;
  for (int attempt = 0; attempt < kTempNameTries && !fd; ++attempt) {
    name = temp_prefix + random_suffix();
    try {
      fd = dir_.open_file(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::file_exists) {
        throw;
      }
    }
  }
  if (!fd) {
    throw_errno(EEXIST, "cannot create a temporary file in " + dir_.path().string());
  }
  // From here on the destructor owns the cleanup, even if a later step throws
  // out of this constructor; so do it by hand in that case.
  const std::string temp_path = dir_.path_of(name).string();
  try {
    // Created 0600 so nobody reads it half-written; the recorded state is not
    // secret, so it ends with the usual permissions of a user file.
    if (::fchmod(fd.get(), 0644) != 0) {
      throw_errno("cannot set permissions on " + temp_path);
    }
    write_all(fd.get(), content, temp_path);
    if (!flush_to_storage(fd.get())) {
      throw_errno("cannot flush " + temp_path);
    }
    if (!fd.close()) {
      throw_errno("cannot close " + temp_path);
    }
  } catch (...) {
    ::unlinkat(dir_.get(), name.c_str(), 0);
    throw;
  }
  temp_name_ = std::move(name);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      target_(std::move(other.target_)),
      temp_name_(std::exchange(other.temp_name_, {})) {}

StagedFile::~StagedFile() {
  if (!temp_name_.empty()) {
    ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
  }
}

void StagedFile::commit() {
  commit_as(target_);
}

void StagedFile::commit_as(std::string_view name) {
  if (temp_name_.empty()) {
    throw std::logic_error("staged file for " + dir_.path_of(target_).string() +
                           " has no content to commit");
  }
  // rename replaces a symlink at the target rather than following it.
  dir_.rename(temp_name_, name);
  temp_name_.clear();
  // Makes the rename itself durable; a failure here is not worth failing the
  // write over, since the new content is already in place.
  dir_.sync();
}

void write_file_atomically(const DirFd& dir, std::string_view target, std::string_view temp_prefix,
                           std::string_view content) {
  StagedFile(dir, std::string(target), std::string(temp_prefix), content).commit();
}

void remove_abandoned_temp_files(const DirFd& dir, std::string_view temp_prefix) noexcept {
  try {
    for (const std::string& name : dir.names()) {
      if (!is_temp_name(name, temp_prefix)) {
        continue;
      }
      const std::optional<struct stat> info = dir.stat_entry(name);
      if (info && S_ISREG(info->st_mode)) {
        ::unlinkat(dir.get(), name.c_str(), 0);
      }
    }
  } catch (const std::exception&) {
    // Leftovers cost a little space; failing the write over them would cost more.
  }
}

}  // namespace kez
