#include "home/home_snapshot.hpp"

#include <system_error>

#include "home/layout.hpp"
#include "home/sentinel_file.hpp"
#include "sys/bounded_read.hpp"

namespace kez {
namespace {

SentinelSnapshot sentinel_of(const DirFd& home, SentinelBytes bytes) {
  SentinelReading reading = read_sentinel(home);
  SentinelSnapshot sentinel{.status = reading.status,
                            .text = std::move(reading.version),
                            .version = {},
                            .problem = std::move(reading.problem),
                            .bytes = {}};
  if (sentinel.status == SentinelStatus::Recorded) {
    sentinel.version = parse_semver(sentinel.text);
  }
  if (bytes == SentinelBytes::Keep && sentinel.status != SentinelStatus::Unreadable) {
    if (auto content = read_file_bounded(home, kSentinelName, kMaxSentinelBytes)) {
      sentinel.bytes = std::move(*content);
    }
  }
  return sentinel;
}

// The kept-aside sentinel has the sentinel's own format; anything else there
// is not one of kez's and counts as absent. It is what says a change was
// announced already: one that is there and cannot be read must not be taken
// for none, or the notice would be queued again, so it makes the sentinel
// count as one that cannot be read (left as it is, nothing queued).
std::optional<SemVer> kept_aside_of(const DirFd& home, SentinelSnapshot& sentinel) {
  const auto content = read_file_bounded(home, kPendingSentinelName, kMaxSentinelBytes);
  if (!content) {
    if (content.error().problem == FileReadProblem::Unreadable &&
        sentinel.status != SentinelStatus::Unreadable) {
      sentinel.status = SentinelStatus::Unreadable;
      sentinel.problem = content.error().message;
    }
    return std::nullopt;
  }
  const SentinelReading reading = classify_sentinel(*content);
  if (reading.status != SentinelStatus::Recorded) {
    return std::nullopt;
  }
  return parse_semver(reading.version);
}

}  // namespace

HomeSnapshot take_snapshot(const DirFd& home, SentinelBytes bytes) {
  HomeSnapshot snapshot;
  snapshot.path = home.path();
  snapshot.exists = true;
  snapshot.sentinel = sentinel_of(home, bytes);
  snapshot.kept_aside = kept_aside_of(home, snapshot.sentinel);
  try {
    if (const std::optional<DirFd> kezery = open_kezery(home)) {
      snapshot.perches = list_perches(*kezery);
    }
  } catch (const std::system_error& e) {
    snapshot.kezery_problem = e.what();
  }
  return snapshot;
}

HomeSnapshot take_snapshot(const std::optional<std::filesystem::path>& path, SentinelBytes bytes) {
  if (!path) {
    return {};
  }
  std::optional<DirFd> home;
  try {
    home.emplace(DirFd::open_path(*path, false));
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) {
      throw;
    }
    HomeSnapshot missing;
    missing.path = *path;
    return missing;
  }
  return take_snapshot(*home, bytes);
}

}  // namespace kez
