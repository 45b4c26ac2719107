# macOS through Zig: Zig carries macOS's C library headers and stubs, builds
# libc++ for the target and links Mach-O itself, so no Apple SDK is needed.
# Set KEZ_ZIG_TARGET (aarch64-macos, x86_64-macos) and CMAKE_SYSTEM_PROCESSOR
# before including this file. scripts/install-zig fetches Zig into the cache
# folder on first use and names its wrappers.
#
# Nothing built here runs on this machine, and Debian has no macOS
# libraries: header-only libraries come from the host's headers, SQLite is
# compiled in from its amalgamation and GoogleTest from its sources
# (cmake/foreign_target_deps.cmake, chosen by KEZ_FOREIGN_TARGET_DEPS).
set(CMAKE_SYSTEM_NAME Darwin)

execute_process(
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/install-zig
  OUTPUT_VARIABLE kez_zig_wrappers
  OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)

set(CMAKE_C_COMPILER ${kez_zig_wrappers}/${KEZ_ZIG_TARGET}-cc)
set(CMAKE_CXX_COMPILER ${kez_zig_wrappers}/${KEZ_ZIG_TARGET}-c++)
set(CMAKE_AR ${kez_zig_wrappers}/ar CACHE FILEPATH "Archiver for the target")
set(CMAKE_RANLIB ${kez_zig_wrappers}/ranlib CACHE FILEPATH "Archive indexer for the target")

# No sysroot or -arch flags: the Zig target says it all.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)

# Never pick up a host library or package file for the target.
set(CMAKE_FIND_ROOT_PATH ${CMAKE_BINARY_DIR}/no-host-libraries)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Compile only (KEZ_MACOS_COMPILE_ONLY, set by scripts/cross-test while Zig
# has not built this target's runtime libraries yet): CMake's checks of the
# compilers then build a static library instead of linking a program, since
# the first link of a target makes Zig build libc++, libc++abi and
# compiler-rt for it, many minutes of both cores.
if(KEZ_MACOS_COMPILE_ONLY)
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
endif()

set(KEZ_FOREIGN_TARGET_DEPS ON CACHE BOOL "Build dependencies for a target Debian has no libraries for")
