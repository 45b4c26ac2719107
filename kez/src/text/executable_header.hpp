#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kez {

/// The executable formats kez is built in.
enum class ExecutableFormat { Elf, MachO, Pe };

/// The processors kez is built for.
enum class ExecutableArch { X64, Arm64, Other };

/// What the first bytes of a program say it is.
struct ExecutableKind {
  ExecutableFormat format = ExecutableFormat::Elf;
  ExecutableArch arch = ExecutableArch::Other;
  /// False for what is no program of its format: an ELF object file or a 32-bit one, a
  /// Mach-O library, a PE DLL.
  bool runnable = false;

  friend bool operator==(const ExecutableKind&, const ExecutableKind&) = default;
};

/// How many bytes from the start of a file identify_executable looks at, at most.
inline constexpr std::size_t kExecutableHeaderBytes = 4096;

/// What head, the start of a file, says the file is: nullopt when it is none of the formats
/// (or too short to tell). A macOS universal file counts as the architecture wanted when one of
/// its slices is for it, and for its first slice's otherwise.
std::optional<ExecutableKind> identify_executable(std::string_view head,
                                                  ExecutableArch wanted = ExecutableArch::Other);

}  // namespace kez
