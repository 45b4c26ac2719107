#include "store/atomic_file.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "sys/errno_error.hpp"
#include "sys/file_io.hpp"
#include "sys/random_bytes.hpp"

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

// Removing a temp file is cleanup: a leftover is swept by the next writer
// (remove_abandoned_temp_files), so a failure here fails nothing.
void remove_quietly(const DirFd& dir, const std::string& name) noexcept {
  try {
    dir.unlink(name);
  } catch (const std::exception&) {
  }
}

}  // namespace

StagedFile::StagedFile(const DirFd& dir, std::string target, const std::string& temp_prefix,
                       std::string_view content, ReplaceSteps steps)
    : dir_(dir.duplicate()), steps_(std::move(steps)), target_(std::move(target)) {
  // O_EXCL never opens what is already there, symlink or not; the temp file
  // shares the target's directory so the rename stays atomic.
  NativeHandle fd;
  std::string name;
  for (int attempt = 0; attempt < kTempNameTries && !fd; ++attempt) {
    name = temp_prefix + random_suffix();
    try {
      fd = dir_.open_file(name, OpenIntent::CreateExclusive, kPrivateFileMode);
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::file_exists) {
        throw;
      }
    }
  }
  if (!fd) {
    throw_error(std::errc::file_exists,
                "cannot create a temporary file in " + dir_.path().string());
  }
  // From here on the destructor owns the cleanup, even if a later step throws
  // out of this constructor; so do it by hand in that case.
  const std::filesystem::path temp_path = dir_.path_of(name);
  try {
    // Created 0600 so nobody reads it half-written; the recorded state is not
    // secret, so it ends with the usual permissions of a user file.
    set_file_mode(fd, kSharedFileMode, temp_path);
    steps_.write(fd, content, temp_path);
    steps_.flush_file(fd, temp_path);
    close_file(fd, temp_path);
  } catch (...) {
    remove_quietly(dir_, name);
    throw;
  }
  temp_name_ = std::move(name);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      steps_(std::move(other.steps_)),
      target_(std::move(other.target_)),
      temp_name_(std::exchange(other.temp_name_, {})) {}

StagedFile::~StagedFile() {
  if (!temp_name_.empty()) {
    remove_quietly(dir_, temp_name_);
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
  steps_.rename(dir_, temp_name_, name);
  temp_name_.clear();
  // Makes the rename itself durable; a failure here is not worth failing the
  // write over, since the new content is already in place.
  steps_.flush_folder(dir_);
}

void write_file_atomically(const DirFd& dir, std::string_view target, std::string_view temp_prefix,
                           std::string_view content, ReplaceSteps steps) {
  StagedFile(dir, std::string(target), std::string(temp_prefix), content, std::move(steps))
      .commit();
}

void remove_abandoned_temp_files(const DirFd& dir, std::string_view temp_prefix) noexcept {
  try {
    for (const std::string& name : dir.names()) {
      if (!is_temp_name(name, temp_prefix)) {
        continue;
      }
      const std::optional<EntryInfo> info = dir.entry(name);
      if (info && info->kind == EntryKind::File) {
        remove_quietly(dir, name);
      }
    }
  } catch (const std::exception&) {
    // Leftovers cost a little space; failing the write over them would cost more.
  }
}

}  // namespace kez
