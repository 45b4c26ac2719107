# How programs link: KEZ_FMT and KEZ_SQLITE3 name the fmt and SQLite targets
# every program uses, and kez_link_static(target) links one program
# statically when this build asks for it.
#
# kez runs on every stop of every session, so its start-up is on the user's
# critical path. Loading and relocating its six shared libraries costs more
# than the rest of a typical run; a static executable skips that
# (KEZ_STATIC_LINK). Test programs run under an emulator link statically too
# (KEZ_STATIC_TESTS): under qemu, a dynamically linked test hung at the first
# thread it started. Debian ships SQLite as a static archive but fmt only as
# a shared library, so a static build compiles fmt in from its headers.
# Both off by default so that dev builds keep linking the way the sanitizers
# expect. macOS allows no static executables; there SQLite is compiled in
# from source instead (cmake/foreign_target_deps.cmake).
option(KEZ_STATIC_LINK "Link the kez executable statically" OFF)
option(KEZ_STATIC_TESTS "Link the test programs statically" OFF)
if((KEZ_STATIC_LINK OR KEZ_STATIC_TESTS) AND KEZ_SANITIZE)
  # The sanitizer runtimes exist only as shared libraries.
  message(FATAL_ERROR "KEZ_STATIC_LINK and KEZ_STATIC_TESTS cannot be combined with KEZ_SANITIZE")
endif()
if((KEZ_STATIC_LINK OR KEZ_STATIC_TESTS) AND APPLE)
  message(FATAL_ERROR "macOS links no static executables: leave KEZ_STATIC_LINK and KEZ_STATIC_TESTS off")
endif()

if((KEZ_STATIC_LINK OR KEZ_STATIC_TESTS) AND NOT KEZ_FOREIGN_TARGET_DEPS)
  find_library(KEZ_SQLITE3_ARCHIVE NAMES libsqlite3.a REQUIRED)
  add_library(kez_sqlite3_static INTERFACE)
  target_include_directories(kez_sqlite3_static SYSTEM INTERFACE ${SQLite3_INCLUDE_DIRS})
  target_link_libraries(kez_sqlite3_static INTERFACE
    ${KEZ_SQLITE3_ARCHIVE} m Threads::Threads ${CMAKE_DL_LIBS})
  set(KEZ_FMT fmt::fmt-header-only)
  set(KEZ_SQLITE3 kez_sqlite3_static)
else()
  set(KEZ_FMT fmt::fmt)
  set(KEZ_SQLITE3 SQLite::SQLite3)
endif()

# Test programs call this; kez itself links as KEZ_STATIC_LINK says.
function(kez_link_static target)
  if(KEZ_STATIC_TESTS)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()
