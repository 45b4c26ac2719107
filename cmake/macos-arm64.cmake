# macOS on Apple silicon, built and linked here through Zig.
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(KEZ_ZIG_TARGET aarch64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
