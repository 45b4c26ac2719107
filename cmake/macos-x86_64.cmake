# macOS on Intel, built and linked here through Zig.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KEZ_ZIG_TARGET x86_64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
