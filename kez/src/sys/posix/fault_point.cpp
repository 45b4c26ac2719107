// Fault simulation, in the spirit of SQLite's: a test runs kez with
// KEZ_FAULT="<kind>:<N>" and KEZ_FAULT_LOG=<file>, and the N-th call at a
// site that kind applies to fails with the kind's error, or, for "crash",
// the process ends there. When call N is reached, one line "<N> <site>
// <kind>" is appended to the log; a run that appends nothing never reached
// it, which tells the test that every point of the run has been tried.
//
// The crash model: the process ends at once (_exit: no destructor, no lock
// released, nothing flushed that was buffered in the process), and a file
// kez wrote through sys/ and did not flush to storage since loses all it
// holds, as after a power cut before the system wrote it back (the worst
// that a journalling file system may leave of such a file). SQLite's own
// writes to the database go through its unix layer, whose flushes this
// layer cannot see, so those are kept as written; the journal, which goes
// through kez's own SQLite file layer, is tracked like any other file.
//
// A test can also plant a defect at the seam with KEZ_FAULT_PLANT, to show
// that the enumeration finds what such a defect in kez's own code breaks,
// without a build of kez that carries the defect:
//   "flushes-forgotten": every flush succeeds and keeps nothing, as if the
//     flush had been left out; a later simulated crash empties the file.
//   "write-errors-ignored": the armed failure of a write reports the write
//     as done, as a caller that carries on past a write error would take it.
//
// Compiled into the dev and test builds only (see fault_point.hpp). The
// simulation is the process's one piece of state of its own making; it is
// read from the environment at the first call and never changes after.

#ifdef KEZ_FAULT_SIMULATION

#include "sys/fault_point.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kez {
namespace {

constexpr unsigned bit(FaultSite site) {
  return 1U << static_cast<unsigned>(site);
}

constexpr unsigned kEverySite = ~0U;

// The one table of failure kinds: the error each reports and the sites it
// applies to (error 0: a crash).
struct FailureKind {
  std::string_view name;
  int error;
  unsigned sites;
};

constexpr std::array kFailureKinds{
    FailureKind{"eio", EIO, kEverySite},
    FailureKind{"enospc", ENOSPC,
                bit(FaultSite::Open) | bit(FaultSite::Write) | bit(FaultSite::Flush) |
                    bit(FaultSite::Close) | bit(FaultSite::CreateDir) | bit(FaultSite::Rename)},
    FailureKind{"eacces", EACCES,
                bit(FaultSite::Open) | bit(FaultSite::Read) | bit(FaultSite::Rename) |
                    bit(FaultSite::Unlink) | bit(FaultSite::Lock) | bit(FaultSite::CreateDir) |
                    bit(FaultSite::SetMode) | bit(FaultSite::List)},
    FailureKind{"crash", 0, kEverySite},
};

constexpr std::array<std::string_view, 12> kSiteNames{
    "open",   "read", "write",  "flush",      "close",    "rename",
    "unlink", "lock", "unlock", "create-dir", "set-mode", "list",
};

// The defects a test can plant (see the top of this file).
enum class Planted { Nothing, FlushesForgotten, WriteErrorsIgnored };

struct Armed {
  const FailureKind* kind = nullptr;
  long target = 0;
  std::string log;
  Planted planted = Planted::Nothing;
};

Planted read_planted() {
  const char* setting = std::getenv("KEZ_FAULT_PLANT");
  const std::string_view name = setting == nullptr ? "" : setting;
  if (name == "flushes-forgotten") {
    return Planted::FlushesForgotten;
  }
  if (name == "write-errors-ignored") {
    return Planted::WriteErrorsIgnored;
  }
  return Planted::Nothing;
}

Armed read_armed() {
  Armed armed;
  const char* setting = std::getenv("KEZ_FAULT");
  const char* log = std::getenv("KEZ_FAULT_LOG");
  if (setting == nullptr || log == nullptr) {
    return armed;
  }
  const std::string_view text = setting;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return armed;
  }
  for (const FailureKind& kind : kFailureKinds) {
    if (kind.name == text.substr(0, colon)) {
      armed.kind = &kind;
    }
  }
  armed.target = std::strtol(setting + colon + 1, nullptr, 10);
  armed.log = log;
  armed.planted = read_planted();
  return armed;
}

const Armed& armed() {
  static const Armed state = read_armed();
  return state;
}

std::atomic<long> calls_counted{0};

// Files written and not flushed since, each held open by a descriptor of
// the simulation's own so that a crash can take their content even after
// kez closed or renamed them.
struct Unflushed {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};
std::array<Unflushed, 32> unflushed{};

void log_reached(long number, FaultSite site) {
  const int fd = ::open(armed().log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  const std::string line = std::to_string(number) + " " +
                           std::string(kSiteNames[static_cast<std::size_t>(site)]) + " " +
                           std::string(armed().kind->name) + "\n";
  static_cast<void>(::write(fd, line.data(), line.size()));
  ::close(fd);
}

[[noreturn]] void crash() {
  for (const Unflushed& file : unflushed) {
    if (file.fd >= 0) {
      static_cast<void>(::ftruncate(file.fd, 0));
    }
  }
  ::_exit(kSimulatedCrashExitCode);
}

}  // namespace

int fault_point(FaultSite site) noexcept {
  const Armed& state = armed();
  if (state.kind == nullptr || (state.kind->sites & bit(site)) == 0) {
    return 0;
  }
  const long number = ++calls_counted;
  if (number != state.target) {
    return 0;
  }
  log_reached(number, site);
  if (state.kind->error == 0) {
    crash();
  }
  return state.kind->error;
}

void fault_note_written(int fd) noexcept {
  if (armed().kind == nullptr || armed().kind->error != 0) {
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return;
  }
  for (const Unflushed& file : unflushed) {
    if (file.fd >= 0 && file.device == info.st_dev && file.inode == info.st_ino) {
      return;
    }
  }
  for (Unflushed& file : unflushed) {
    if (file.fd < 0) {
      file = {.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0), .device = info.st_dev, .inode = info.st_ino};
      return;
    }
  }
}

void fault_note_flushed(int fd) noexcept {
  struct stat info {};
  if (armed().kind == nullptr || armed().planted == Planted::FlushesForgotten ||
      ::fstat(fd, &info) != 0) {
    return;
  }
  for (Unflushed& file : unflushed) {
    if (file.fd >= 0 && file.device == info.st_dev && file.inode == info.st_ino) {
      ::close(file.fd);
      file = {};
    }
  }
}

bool fault_error_ignored(FaultSite site) noexcept {
  return site == FaultSite::Write && armed().planted == Planted::WriteErrorsIgnored;
}

}  // namespace kez

#endif
