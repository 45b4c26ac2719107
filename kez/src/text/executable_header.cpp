#include "executable_header.hpp"

#include <cstdint>

namespace kez {
namespace {

// Reads an unsigned little- or big-endian number of size bytes at offset;
// nullopt past the end of what was read.
std::optional<std::uint32_t> number_at(std::string_view bytes, std::size_t offset, std::size_t size,
                                       bool big_endian) {
  if (offset > bytes.size() || bytes.size() - offset < size) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t at = big_endian ? offset + i : offset + size - 1 - i;
    value = (value << 8U) | static_cast<unsigned char>(bytes[at]);
  }
  return value;
}

std::optional<std::uint32_t> le16(std::string_view bytes, std::size_t offset) {
  return number_at(bytes, offset, 2, false);
}
std::optional<std::uint32_t> le32(std::string_view bytes, std::size_t offset) {
  return number_at(bytes, offset, 4, false);
}
std::optional<std::uint32_t> be32(std::string_view bytes, std::size_t offset) {
  return number_at(bytes, offset, 4, true);
}

// ELF: e_ident, then e_type and e_machine. Only 64-bit little-endian
// programs (or position-independent ones, ET_DYN) are kez.
constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";
constexpr std::uint32_t kElfClass64 = 2;
constexpr std::uint32_t kElfLittleEndian = 1;
constexpr std::uint32_t kElfExecutable = 2;
constexpr std::uint32_t kElfShared = 3;
constexpr std::uint32_t kElfX64 = 62;
constexpr std::uint32_t kElfAarch64 = 183;

std::optional<ExecutableKind> elf(std::string_view head) {
  const auto type = le16(head, 16);
  const auto machine = le16(head, 18);
  if (!type || !machine) {
    return std::nullopt;
  }
  const bool wide = static_cast<unsigned char>(head[4]) == kElfClass64 &&
                    static_cast<unsigned char>(head[5]) == kElfLittleEndian;
  ExecutableArch arch = ExecutableArch::Other;
  if (*machine == kElfX64) {
    arch = ExecutableArch::X64;
  } else if (*machine == kElfAarch64) {
    arch = ExecutableArch::Arm64;
  }
  return ExecutableKind{.format = ExecutableFormat::Elf,
                        .arch = wide ? arch : ExecutableArch::Other,
                        .runnable = wide && (*type == kElfExecutable || *type == kElfShared)};
}

// Mach-O, 64-bit, as little-endian numbers: magic, cputype, cpusubtype, filetype.
constexpr std::uint32_t kMachO64Magic = 0xFEEDFACF;
constexpr std::uint32_t kMachOExecute = 2;
constexpr std::uint32_t kCpuX64 = 0x01000007;
constexpr std::uint32_t kCpuArm64 = 0x0100000C;
// A universal file: a big-endian header, then one record per slice
// (cputype first), 20 bytes each, or 32 in the 64-bit form.
constexpr std::uint32_t kFatMagic = 0xCAFEBABE;
constexpr std::uint32_t kFatMagic64 = 0xCAFEBABF;
// Java class files share the universal magic; no universal file has this
// many slices, and every class file's version is above it.
constexpr std::uint32_t kMaxFatSlices = 30;

ExecutableArch macho_arch(std::uint32_t cpu) {
  if (cpu == kCpuX64) {
    return ExecutableArch::X64;
  }
  return cpu == kCpuArm64 ? ExecutableArch::Arm64 : ExecutableArch::Other;
}

std::optional<ExecutableKind> macho(std::string_view head) {
  const auto cpu = le32(head, 4);
  const auto file_type = le32(head, 12);
  if (!cpu || !file_type) {
    return std::nullopt;
  }
  return ExecutableKind{.format = ExecutableFormat::MachO,
                        .arch = macho_arch(*cpu),
                        .runnable = *file_type == kMachOExecute};
}

std::optional<ExecutableKind> universal(std::string_view head, std::uint32_t magic,
                                        ExecutableArch wanted) {
  const auto slices = be32(head, 4);
  if (!slices || *slices == 0 || *slices > kMaxFatSlices) {
    return std::nullopt;
  }
  const std::size_t record = magic == kFatMagic64 ? 32 : 20;
  std::optional<ExecutableArch> first;
  for (std::uint32_t i = 0; i < *slices; ++i) {
    const auto cpu = be32(head, 8 + (i * record));
    if (!cpu) {
      break;
    }
    const ExecutableArch arch = macho_arch(*cpu);
    if (arch == wanted && wanted != ExecutableArch::Other) {
      first = arch;
      break;
    }
    if (!first) {
      first = arch;
    }
  }
  if (!first) {
    return std::nullopt;
  }
  // Whether the slice is a program shows only inside it, past the header.
  return ExecutableKind{.format = ExecutableFormat::MachO, .arch = *first, .runnable = true};
}

// PE: "MZ", the offset of the PE header at 0x3c, "PE\0\0", then the COFF
// header: machine, and 18 bytes on its characteristics.
constexpr std::string_view kDosMagic = "MZ";
constexpr std::string_view kPeSignature{"PE\0\0", 4};
constexpr std::uint32_t kPeHeaderOffsetAt = 0x3c;
constexpr std::uint32_t kPeAmd64 = 0x8664;
constexpr std::uint32_t kPeArm64 = 0xAA64;
constexpr std::uint32_t kPeExecutableImage = 0x0002;
constexpr std::uint32_t kPeDll = 0x2000;

std::optional<ExecutableKind> pe(std::string_view head) {
  const auto offset = le32(head, kPeHeaderOffsetAt);
  if (!offset || *offset > head.size() ||
      head.substr(*offset, kPeSignature.size()) != kPeSignature) {
    return std::nullopt;
  }
  const auto machine = le16(head, *offset + 4);
  const auto characteristics = le16(head, *offset + 22);
  if (!machine || !characteristics) {
    return std::nullopt;
  }
  ExecutableArch arch = ExecutableArch::Other;
  if (*machine == kPeAmd64) {
    arch = ExecutableArch::X64;
  } else if (*machine == kPeArm64) {
    arch = ExecutableArch::Arm64;
  }
  return ExecutableKind{
      .format = ExecutableFormat::Pe,
      .arch = arch,
      .runnable = (*characteristics & kPeExecutableImage) != 0 && (*characteristics & kPeDll) == 0};
}

}  // namespace

std::optional<ExecutableKind> identify_executable(std::string_view head, ExecutableArch wanted) {
  head = head.substr(0, kExecutableHeaderBytes);
  if (head.starts_with(kElfMagic)) {
    return elf(head);
  }
  if (head.starts_with(kDosMagic)) {
    return pe(head);
  }
  if (const auto magic = le32(head, 0); magic == kMachO64Magic) {
    return macho(head);
  }
  if (const auto magic = be32(head, 0); magic == kFatMagic || magic == kFatMagic64) {
    return universal(head, *magic, wanted);
  }
  return std::nullopt;
}

}  // namespace kez
