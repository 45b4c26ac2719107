# Windows on x86-64, cross-compiled with Debian's mingw-w64 GCC. Its posix
# thread model is the one whose C++ library has std::thread and std::mutex.
# Programs are linked static, so that a plain copy of the .exe runs without
# mingw's runtime DLLs beside it. Programs built here run under wine, which
# CMake uses wherever the build runs what it built (test discovery).
#
# Debian has no mingw builds of the libraries: header-only ones come from the
# host's headers, SQLite is compiled in from its amalgamation and GoogleTest
# from its sources (cmake/foreign_target_deps.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Never pick up a host library or package file for the target: only mingw's
# own folder.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)

set(KEZ_FOREIGN_TARGET_DEPS ON CACHE BOOL "Build dependencies for a target Debian has no libraries for")
