/*
 * Feeds identify_executable the small headers built by the sample helpers, along with some near
 * misses, and compares the format, processor and runnable flag it reports. An empty result means
 * that the bytes were not recognised, which differs from a recognised file that does not run, such
 * as a DLL.
 */
#include "text/executable_header.hpp"

#include <gtest/gtest.h>

#include "executable_samples.hpp"

namespace kez {
namespace {

using namespace kez::testing;

TEST(executable_header, names_the_format_processor_and_whether_it_runs) {
  using Arch = ExecutableArch;
  using Format = ExecutableFormat;
  // Only the universal cases set wanted to a real processor, since only they hold several slices
  // to choose from. If the wanted slice is absent, the answer names one that is present: asking
  // for Arm64 in an x86-64-only file gives X64.
  struct Case {
    std::string name;
    std::string head;
    Arch wanted;
    std::optional<ExecutableKind> kind;
  };
  // The flag does not depend on knowing the processor: machine 243 gives Arch::Other and true. The
  // Java file shares its first four bytes with universal headers, and its next four would read as
  // 65 slices. Cutting the PE sample to 0x82 bytes leaves only "PE" of the four-byte signature at
  // 0x80.
  const Case cases[] = {
      {"linux x86-64", elf_head(kElfX64), Arch::Other, {{Format::Elf, Arch::X64, true}}},
      {"linux arm64, not position-independent",
       elf_head(kElfAarch64, 2),
       Arch::Other,
       {{Format::Elf, Arch::Arm64, true}}},
      {"an ELF object file",
       elf_head(kElfX64, kElfRelocatable),
       Arch::Other,
       {{Format::Elf, Arch::X64, false}}},
      {"a 32-bit ELF program",
       elf_head(3, kElfPie, 1),
       Arch::Other,
       {{Format::Elf, Arch::Other, false}}},
      {"an ELF for another processor",
       elf_head(243),
       Arch::Other,
       {{Format::Elf, Arch::Other, true}}},
      {"macOS arm64", macho_head(kCpuArm64), Arch::Other, {{Format::MachO, Arch::Arm64, true}}},
      {"macOS x86-64", macho_head(kCpuX64), Arch::Other, {{Format::MachO, Arch::X64, true}}},
      {"a Mach-O library",
       macho_head(kCpuArm64, kMachODylib),
       Arch::Other,
       {{Format::MachO, Arch::Arm64, false}}},
      {"universal, the wanted slice second",
       universal_head({kCpuX64, kCpuArm64}),
       Arch::Arm64,
       {{Format::MachO, Arch::Arm64, true}}},
      {"universal without the wanted slice",
       universal_head({kCpuX64}),
       Arch::Arm64,
       {{Format::MachO, Arch::X64, true}}},
      {"a Java class file", std::string("\xCA\xFE\xBA\xBE\x00\x00\x00\x41", 8), Arch::Other,
       std::nullopt},
      {"windows x86-64", pe_head(kPeAmd64), Arch::Other, {{Format::Pe, Arch::X64, true}}},
      {"windows arm64", pe_head(kPeArm64), Arch::Other, {{Format::Pe, Arch::Arm64, true}}},
      {"a DLL", pe_head(kPeAmd64, kPeDll), Arch::Other, {{Format::Pe, Arch::X64, false}}},
      {"a DOS program without a PE header", std::string("MZ") + std::string(200, '\0'), Arch::Other,
       std::nullopt},
      {"a PE header offset past what was read", pe_head(kPeAmd64).substr(0, 0x82), Arch::Other,
       std::nullopt},
      {"a shell script", "#!/bin/sh\nexec kez \"$@\"\n", Arch::Other, std::nullopt},
      {"an ELF magic alone",
       "\x7f"
       "ELF",
       Arch::Other, std::nullopt},
      {"nothing", "", Arch::Other, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identify_executable(c.head, c.wanted), c.kind);
  }
}

}  // namespace
}  // namespace kez
