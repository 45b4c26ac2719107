#pragma once

// How GoogleTest shows kez's own types in a failure: by name, where it would
// otherwise print their bytes (<06-00 00-00>). Found by argument-dependent
// lookup, so a test only includes this header.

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

/// The name of each of an enum's values, as a failure shows them. One specialisation per enum;
/// PrintTo below serves them all.
template <typename Enum>
struct EnumNames;

template <>
struct EnumNames<IdleAction> {
  static constexpr std::string_view kType = "IdleAction";
  static constexpr std::pair<IdleAction, std::string_view> kNames[] = {
      {IdleAction::StandAside, "StandAside"}, {IdleAction::Nothing, "Nothing"},
      {IdleAction::Record, "Record"},         {IdleAction::Queue, "Queue"},
      {IdleAction::CatchUp, "CatchUp"},       {IdleAction::DependsOnSession, "DependsOnSession"},
  };
};

template <>
struct EnumNames<SentinelStatus> {
  static constexpr std::string_view kType = "SentinelStatus";
  static constexpr std::pair<SentinelStatus, std::string_view> kNames[] = {
      {SentinelStatus::Missing, "Missing"},
      {SentinelStatus::Unusable, "Unusable"},
      {SentinelStatus::Unreadable, "Unreadable"},
      {SentinelStatus::Recorded, "Recorded"},
  };
};

template <>
struct EnumNames<VersionOrigin> {
  static constexpr std::string_view kType = "VersionOrigin";
  static constexpr std::pair<VersionOrigin, std::string_view> kNames[] = {
      {VersionOrigin::Override, "Override"},
      {VersionOrigin::Manifest, "Manifest"},
      {VersionOrigin::None, "None"},
  };
};

template <>
struct EnumNames<SpoolPresence> {
  static constexpr std::string_view kType = "SpoolPresence";
  static constexpr std::pair<SpoolPresence, std::string_view> kNames[] = {
      {SpoolPresence::Missing, "Missing"},
      {SpoolPresence::File, "File"},
      {SpoolPresence::NotAFile, "NotAFile"},
  };
};

template <>
struct EnumNames<SpoolCount::State> {
  static constexpr std::string_view kType = "SpoolCount::State";
  static constexpr std::pair<SpoolCount::State, std::string_view> kNames[] = {
      {SpoolCount::State::Missing, "Missing"},
      {SpoolCount::State::NotAFile, "NotAFile"},
      {SpoolCount::State::Read, "Read"},
      {SpoolCount::State::Unreadable, "Unreadable"},
  };
};

/// Any enum of kez's with a table above, by its name; a value the table lacks by its number.
template <typename Enum>
requires requires {
  EnumNames<Enum>::kNames;
}
void PrintTo(const Enum& value, std::ostream* out) {
  *out << EnumNames<Enum>::kType << "::";
  for (const auto& [named, name] : EnumNames<Enum>::kNames) {
    if (named == value) {
      *out << name;
      return;
    }
  }
  *out << "(unnamed " << static_cast<int>(value) << ")";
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
