#pragma once

// The first bytes of programs of each format kez ships in, as small as
// identify_executable needs them: enough to plant a fake kez that a release
// check takes for the real one.

#include <cstdint>
#include <initializer_list>
#include <string>

namespace kez::testing {

inline void put_le(std::string& bytes, std::size_t at, std::uint32_t value, std::size_t size) {
  if (bytes.size() < at + size) {
    bytes.resize(at + size, '\0');
  }
  for (std::size_t i = 0; i < size; ++i) {
    bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFFU);
  }
}

inline void put_be(std::string& bytes, std::size_t at, std::uint32_t value) {
  if (bytes.size() < at + 4) {
    bytes.resize(at + 4, '\0');
  }
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<char>((value >> (8 * (3 - i))) & 0xFFU);
  }
}

inline constexpr std::uint32_t kElfX64 = 62;
inline constexpr std::uint32_t kElfAarch64 = 183;
inline constexpr std::uint32_t kElfRelocatable = 1;
inline constexpr std::uint32_t kElfPie = 3;

/// An ELF header: 64-bit (elf_class 2) little-endian, of type and machine.
inline std::string elf_head(std::uint32_t machine, std::uint32_t type = kElfPie,
                            unsigned char elf_class = 2) {
  std::string bytes(
      "\x7f"
      "ELF",
      4);
  bytes += static_cast<char>(elf_class);
  bytes += '\x01';  // little-endian
  bytes += '\x01';  // version
  put_le(bytes, 16, type, 2);
  put_le(bytes, 18, machine, 2);
  bytes.resize(64, '\0');
  return bytes;
}

inline constexpr std::uint32_t kCpuX64 = 0x01000007;
inline constexpr std::uint32_t kCpuArm64 = 0x0100000C;
inline constexpr std::uint32_t kMachOExecute = 2;
inline constexpr std::uint32_t kMachODylib = 6;

/// A 64-bit Mach-O header for cpu, of file_type.
inline std::string macho_head(std::uint32_t cpu, std::uint32_t file_type = kMachOExecute) {
  std::string bytes;
  put_le(bytes, 0, 0xFEEDFACF, 4);
  put_le(bytes, 4, cpu, 4);
  put_le(bytes, 12, file_type, 4);
  bytes.resize(32, '\0');
  return bytes;
}

/// A universal (fat) header with one slice per cpu.
inline std::string universal_head(std::initializer_list<std::uint32_t> cpus) {
  std::string bytes;
  put_be(bytes, 0, 0xCAFEBABE);
  put_be(bytes, 4, static_cast<std::uint32_t>(cpus.size()));
  std::size_t at = 8;
  for (const std::uint32_t cpu : cpus) {
    put_be(bytes, at, cpu);
    at += 20;
  }
  bytes.resize(at, '\0');
  return bytes;
}

inline constexpr std::uint32_t kPeAmd64 = 0x8664;
inline constexpr std::uint32_t kPeArm64 = 0xAA64;
inline constexpr std::uint32_t kPeProgram = 0x0022;  // executable image, large addresses
inline constexpr std::uint32_t kPeDll = 0x2022;

/// A PE header for machine, its COFF header at 0x80, with characteristics.
inline std::string pe_head(std::uint32_t machine, std::uint32_t characteristics = kPeProgram) {
  std::string bytes("MZ");
  put_le(bytes, 0x3c, 0x80, 4);
  bytes.resize(0x80, '\0');
  bytes += std::string("PE\0\0", 4);
  put_le(bytes, 0x84, machine, 2);
  put_le(bytes, 0x96, characteristics, 2);
  bytes.resize(0x100, '\0');
  return bytes;
}

}  // namespace kez::testing
