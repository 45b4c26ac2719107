#include "sys/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "sys/unique_fd.hpp"

namespace kez {
namespace {

// mkostemp replaces exactly these six characters.
constexpr std::string_view kTempSuffix = "XXXXXX";

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::filesystem::path directory_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// The temp file shares the target's directory so rename() stays on one
// filesystem and is therefore atomic; its name is hidden and tied to the
// target's so abandoned ones can be recognised later.
std::string temp_prefix(const std::filesystem::path& target) {
  return fmt::format(".{}.", target.filename().string());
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

// Makes the rename itself durable; a failure here is not worth failing the
// write over, since the new content is already in place.
void sync_directory(const std::filesystem::path& dir) {
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd) {
    ::fsync(dir_fd.get());
  }
}

}  // namespace

StagedFile::StagedFile(std::filesystem::path target, std::string_view content)
    : target_(std::move(target)) {
  const std::filesystem::path dir = directory_of(target_);
  std::filesystem::create_directories(dir);

  const std::string pattern = (dir / (temp_prefix(target_) + std::string(kTempSuffix))).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) {
    throw_errno("cannot create a temporary file in " + dir.string());
  }
  // From here on the destructor owns the cleanup, even if a later step throws
  // out of this constructor; so do it by hand in that case.
  temp_path_ = name.data();
  try {
    // mkostemp creates 0600; the recorded state is not secret, so use the
    // usual permissions of a user file.
    if (::fchmod(fd.get(), 0644) != 0) {
      throw_errno("cannot set permissions on " + temp_path_);
    }
    write_all(fd.get(), content, temp_path_);
    if (::fsync(fd.get()) != 0) {
      throw_errno("cannot flush " + temp_path_);
    }
    if (!fd.close()) {
      throw_errno("cannot close " + temp_path_);
    }
  } catch (...) {
    ::unlink(temp_path_.c_str());
    throw;
  }
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temp_path_(std::exchange(other.temp_path_, {})) {}

StagedFile::~StagedFile() {
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
  }
}

void StagedFile::commit() {
  if (temp_path_.empty()) {
    throw std::logic_error("staged file for " + target_.string() + " has no content to commit");
  }
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
    throw_errno("cannot replace " + target_.string());
  }
  temp_path_.clear();
  sync_directory(directory_of(target_));
}

void write_file_atomically(const std::filesystem::path& target, std::string_view content) {
  StagedFile(target, content).commit();
}

void remove_abandoned_temp_files(const std::filesystem::path& target) noexcept {
  const std::string prefix = temp_prefix(target);
  std::error_code error;
  std::filesystem::directory_iterator it(directory_of(target), error);
  for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + kTempSuffix.size() && name.starts_with(prefix) &&
        it->is_regular_file(error)) {
      ::unlink(it->path().c_str());
    }
    error.clear();
  }
}

}  // namespace kez
