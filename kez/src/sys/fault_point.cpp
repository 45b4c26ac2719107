// Fault simulation, in the spirit of SQLite's: a test runs kez with
// KEZ_FAULT="<kind>:<N>" and KEZ_FAULT_LOG=<file>, and the N-th call at a
// site that kind applies to fails with the kind's error, or, for "crash",
// the process ends there. When call N is reached, one line "<N> <site>
// <kind>" is appended to the log; a run that appends nothing never reached
// it, which tells the test that every point of the run has been tried.
//
// The crash model: the process ends at once (no destructor, no lock
// released, nothing flushed that was buffered in the process), and a file
// kez wrote through sys/ and did not flush to storage since loses all it
// holds, as after a power cut before the system wrote it back (the worst
// that a journalling file system may leave of such a file). SQLite's own
// writes to the database go through the system's SQLite layer (unix,
// win32), whose flushes this layer cannot always see, so those are kept as
// written; a file that goes through kez's own SQLite file layer (the
// journal on POSIX) is tracked like any other file.
//
// A test can also plant a defect at the seam with KEZ_FAULT_PLANT, to show
// that the enumeration finds what such a defect in kez's own code breaks,
// without a build of kez that carries the defect:
//   "flushes-forgotten": every flush succeeds and keeps nothing, as if the
//     flush had been left out; a later simulated crash empties the file.
//   "write-errors-ignored": the armed failure of a write reports the write
//     as done, as a caller that carries on past a write error would take it.
//
// Everything here is the same on every system; which file a handle is, the
// crash and the log are each backend's (sys/fault_point_backend.hpp).
// Compiled into the dev and test builds only (see fault_point.hpp). The
// simulation is the process's one piece of state of its own making; it is
// read from the environment at the first call and never changes after.

#ifdef KEZ_FAULT_SIMULATION

#include "sys/fault_point.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sys/environment.hpp"
#include "sys/fault_point_backend.hpp"

namespace kez {
namespace {

using fault_point_backend::FileIdentity;

constexpr unsigned bit(FaultSite site) {
  return 1U << static_cast<unsigned>(site);
}

constexpr unsigned kEverySite = ~0U;

// The one table of failure kinds: the error each reports, on each system,
// and the sites it applies to (no error: a crash). Windows' codes are
// written out, as <windows.h> is the Windows backend's alone: EIO is
// ERROR_IO_DEVICE (1117) and STATUS_IO_DEVICE_ERROR, which ntdll turns into
// it; ENOSPC is ERROR_DISK_FULL (112) and STATUS_DISK_FULL; EACCES is
// ERROR_ACCESS_DENIED (5) and STATUS_ACCESS_DENIED.
struct FailureKind {
  std::string_view name;
  std::optional<InjectedError> error;
  unsigned sites;
};

constexpr std::array kFailureKinds{
    FailureKind{"eio",
                InjectedError{
                    .posix = EIO, .windows = 1117, .windows_status = static_cast<long>(0xC0000185)},
                kEverySite},
    FailureKind{
        "enospc",
        InjectedError{
            .posix = ENOSPC, .windows = 112, .windows_status = static_cast<long>(0xC000007F)},
        bit(FaultSite::Open) | bit(FaultSite::Write) | bit(FaultSite::Flush) |
            bit(FaultSite::Close) | bit(FaultSite::CreateDir) | bit(FaultSite::Rename)},
    FailureKind{"eacces",
                InjectedError{
                    .posix = EACCES, .windows = 5, .windows_status = static_cast<long>(0xC0000022)},
                bit(FaultSite::Open) | bit(FaultSite::Read) | bit(FaultSite::Rename) |
                    bit(FaultSite::Unlink) | bit(FaultSite::Lock) | bit(FaultSite::CreateDir) |
                    bit(FaultSite::SetMode) | bit(FaultSite::List)},
    FailureKind{"crash", std::nullopt, kEverySite},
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
  const std::string name = environment_variable("KEZ_FAULT_PLANT");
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
  const std::string setting = environment_variable("KEZ_FAULT");
  std::string log = environment_variable("KEZ_FAULT_LOG");
  const std::size_t colon = setting.find(':');
  if (setting.empty() || log.empty() || colon == std::string::npos) {
    return armed;
  }
  for (const FailureKind& kind : kFailureKinds) {
    if (kind.name == std::string_view(setting).substr(0, colon)) {
      armed.kind = &kind;
    }
  }
  armed.target = std::strtol(setting.c_str() + colon + 1, nullptr, 10);
  armed.log = std::move(log);
  armed.planted = read_planted();
  return armed;
}

const Armed& armed() {
  static const Armed state = read_armed();
  return state;
}

std::atomic<long> calls_counted{0};

// Files written and not flushed since, each held open by a handle of the
// simulation's own so that a crash can take their content even after kez
// closed, renamed or removed them.
struct Unflushed {
  NativeHandleValue kept = no_native_handle();
  FileIdentity identity;
};
std::array<Unflushed, 32> unflushed{};

void log_reached(long number, FaultSite site) {
  fault_point_backend::append_to_log(
      armed().log, std::to_string(number) + " " +
                       std::string(kSiteNames[static_cast<std::size_t>(site)]) + " " +
                       std::string(armed().kind->name) + "\n");
}

[[noreturn]] void crash() {
  std::array<NativeHandleValue, unflushed.size()> kept{};
  std::size_t count = 0;
  for (const Unflushed& file : unflushed) {
    if (file.kept != no_native_handle()) {
      kept[count++] = file.kept;
    }
  }
  fault_point_backend::crash(std::span(kept.data(), count));
}

}  // namespace

const InjectedError* fault_point(FaultSite site) noexcept {
  const Armed& state = armed();
  if (state.kind == nullptr || (state.kind->sites & bit(site)) == 0) {
    return nullptr;
  }
  const long number = ++calls_counted;
  if (number != state.target) {
    return nullptr;
  }
  log_reached(number, site);
  if (!state.kind->error) {
    crash();
  }
  return &*state.kind->error;
}

void fault_note_written(NativeHandleValue file) noexcept {
  if (armed().kind == nullptr || armed().kind->error) {
    return;
  }
  const std::optional<FileIdentity> identity = fault_point_backend::identity_of(file);
  if (!identity) {
    return;
  }
  for (const Unflushed& known : unflushed) {
    if (known.kept != no_native_handle() && known.identity == *identity) {
      return;
    }
  }
  for (Unflushed& slot : unflushed) {
    if (slot.kept == no_native_handle()) {
      slot = {.kept = fault_point_backend::keep_open(file), .identity = *identity};
      return;
    }
  }
}

void fault_note_flushed(NativeHandleValue file) noexcept {
  if (armed().kind == nullptr || armed().planted == Planted::FlushesForgotten) {
    return;
  }
  const std::optional<FileIdentity> identity = fault_point_backend::identity_of(file);
  if (!identity) {
    return;
  }
  for (Unflushed& known : unflushed) {
    if (known.kept != no_native_handle() && known.identity == *identity) {
      close_native_handle(known.kept);
      known = {};
    }
  }
}

bool fault_error_ignored(FaultSite site) noexcept {
  return site == FaultSite::Write && armed().planted == Planted::WriteErrorsIgnored;
}

}  // namespace kez

#endif
