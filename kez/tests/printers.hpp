#pragma once

// How GoogleTest shows kez's own types in a failure: by name, where it would
// otherwise print their bytes (<06-00 00-00>). Found by argument-dependent
// lookup, so a test only includes this header.

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/idle_decision.hpp"
#include "cmd/status.hpp"
#include "home/home_snapshot.hpp"
#include "home/running_version.hpp"
#include "text/semver.hpp"
#include "text/sentinel.hpp"

namespace kez {
namespace printers {

template <typename Enum, std::size_t N>
void print_named(const std::array<std::pair<Enum, std::string_view>, N>& names, Enum value,
                 std::ostream* out) {
  for (const auto& [named, name] : names) {
    if (named == value) {
      *out << name;
      return;
    }
  }
  *out << "(unnamed " << static_cast<int>(value) << ")";
}

}  // namespace printers

inline void PrintTo(IdleAction value, std::ostream* out) {
  printers::print_named(std::array<std::pair<IdleAction, std::string_view>, 6>{{
                            {IdleAction::StandAside, "IdleAction::StandAside"},
                            {IdleAction::Nothing, "IdleAction::Nothing"},
                            {IdleAction::Record, "IdleAction::Record"},
                            {IdleAction::Queue, "IdleAction::Queue"},
                            {IdleAction::CatchUp, "IdleAction::CatchUp"},
                            {IdleAction::DependsOnSession, "IdleAction::DependsOnSession"},
                        }},
                        value, out);
}

inline void PrintTo(SentinelStatus value, std::ostream* out) {
  printers::print_named(std::array<std::pair<SentinelStatus, std::string_view>, 4>{{
                            {SentinelStatus::Missing, "SentinelStatus::Missing"},
                            {SentinelStatus::Unusable, "SentinelStatus::Unusable"},
                            {SentinelStatus::Unreadable, "SentinelStatus::Unreadable"},
                            {SentinelStatus::Recorded, "SentinelStatus::Recorded"},
                        }},
                        value, out);
}

inline void PrintTo(VersionOrigin value, std::ostream* out) {
  printers::print_named(std::array<std::pair<VersionOrigin, std::string_view>, 3>{{
                            {VersionOrigin::Override, "VersionOrigin::Override"},
                            {VersionOrigin::Manifest, "VersionOrigin::Manifest"},
                            {VersionOrigin::None, "VersionOrigin::None"},
                        }},
                        value, out);
}

inline void PrintTo(SpoolPresence value, std::ostream* out) {
  printers::print_named(std::array<std::pair<SpoolPresence, std::string_view>, 3>{{
                            {SpoolPresence::Missing, "SpoolPresence::Missing"},
                            {SpoolPresence::File, "SpoolPresence::File"},
                            {SpoolPresence::NotAFile, "SpoolPresence::NotAFile"},
                        }},
                        value, out);
}

inline void PrintTo(SpoolCount::State value, std::ostream* out) {
  printers::print_named(std::array<std::pair<SpoolCount::State, std::string_view>, 4>{{
                            {SpoolCount::State::Missing, "SpoolCount::State::Missing"},
                            {SpoolCount::State::NotAFile, "SpoolCount::State::NotAFile"},
                            {SpoolCount::State::Read, "SpoolCount::State::Read"},
                            {SpoolCount::State::Unreadable, "SpoolCount::State::Unreadable"},
                        }},
                        value, out);
}

inline void PrintTo(const SemVer& value, std::ostream* out) {
  *out << to_string(value);
}

inline void PrintTo(const SpoolCount& value, std::ostream* out) {
  PrintTo(value.state, out);
  *out << " rows " << value.version_change_rows << " error \"" << value.error << "\"";
}

inline void PrintTo(const RunningVersion& value, std::ostream* out) {
  PrintTo(value.origin, out);
  *out << " \"" << value.text << "\" problem \"" << value.problem << "\"";
}

inline void PrintTo(const PerchSnapshot& value, std::ostream* out) {
  *out << "perch \"" << value.id << "\" info " << (value.info_usable ? "usable" : "unusable")
       << ", session " << value.session_id.value_or("(none)") << ", mode "
       << value.mode.value_or("(none)") << ", pid "
       << (value.pid ? std::to_string(*value.pid) : "(none)") << (value.pid_alive ? " alive" : "")
       << (value.ready ? ", ready" : ", not ready") << ", spool ";
  PrintTo(value.spool, out);
}

}  // namespace kez
