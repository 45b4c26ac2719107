#include "home/sentinel_file.hpp"

#include "home/layout.hpp"
#include "sys/bounded_read.hpp"

namespace kez {

SentinelReading read_sentinel(const DirFd& product_home) {
  const auto content = read_file_bounded(product_home, kSentinelName, kMaxSentinelBytes);
  if (!content) {
    switch (content.error().problem) {
      case FileReadProblem::Missing:
        return SentinelReading{};
      case FileReadProblem::TooLarge:
        // kez writes a few dozen bytes: a regular file this large is no
        // version record of its own, so it is replaced like any other that
        // is not one. Its size shows before a byte of it is read.
        return SentinelReading{SentinelStatus::Unusable, {}, {}};
      case FileReadProblem::Unreadable:
        break;
    }
    return SentinelReading{SentinelStatus::Unreadable, {}, content.error().message};
  }
  return classify_sentinel(*content);
}

StagedFile stage_sentinel(const DirFd& product_home, std::string_view version_text) {
  const std::string temp_prefix = temp_name_prefix(kSentinelName);
  remove_abandoned_temp_files(product_home, temp_prefix);
  return {product_home, std::string(kSentinelName), temp_prefix, sentinel_json(version_text)};
}

void commit_sentinel(StagedFile& staged, const DirFd& product_home) {
  staged.commit();
  try {
    product_home.unlink(kPendingSentinelName);
  } catch (const std::system_error&) {
    // A stale one only matters with a notice for the very same change as the
    // newest in a spool, and then it spares a repeat.
  }
}

void keep_sentinel_pending(StagedFile& staged) noexcept {
  try {
    staged.commit_as(kPendingSentinelName);
  } catch (const std::exception&) {
    // Dropping it only costs a repeated notice.
  }
}

void write_sentinel(const DirFd& product_home, std::string_view version_text) {
  StagedFile staged = stage_sentinel(product_home, version_text);
  commit_sentinel(staged, product_home);
}

}  // namespace kez
