# Dependencies for a target that Debian has no libraries for (macOS): the
# same targets that find_package gives a native build, made here.
#   - nlohmann/json, fmt (header-only), CLI11 and utfcpp from the host's
#     headers. Only their own folders are staged, so that the host's C
#     library headers in /usr/include never shadow the target's.
#   - SQLite compiled from its amalgamation (scripts/sqlite-amalgamation).
#   - GoogleTest from Debian's sources in /usr/src/googletest.

set(kez_staged_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${kez_staged_headers})
foreach(folder IN ITEMS nlohmann fmt CLI utf8cpp)
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${folder} ${kez_staged_headers}/${folder} SYMBOLIC)
endforeach()

function(kez_header_only_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "INCLUDE;DEFINE")
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${arg_INCLUDE}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINE}")
endfunction()

kez_header_only_target(nlohmann_json::nlohmann_json INCLUDE ${kez_staged_headers})
kez_header_only_target(CLI11::CLI11 INCLUDE ${kez_staged_headers})
kez_header_only_target(utf8cpp INCLUDE ${kez_staged_headers}/utf8cpp)
kez_header_only_target(fmt::fmt-header-only INCLUDE ${kez_staged_headers} DEFINE FMT_HEADER_ONLY=1)
kez_header_only_target(fmt::fmt INCLUDE ${kez_staged_headers} DEFINE FMT_HEADER_ONLY=1)

set(KEZ_SQLITE_AMALGAMATION_DIR "" CACHE PATH
  "Folder holding sqlite3.c and sqlite3.h; empty: made by scripts/sqlite-amalgamation")
if(NOT KEZ_SQLITE_AMALGAMATION_DIR)
  execute_process(
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/sqlite-amalgamation
    OUTPUT_VARIABLE kez_sqlite_dir
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  set(KEZ_SQLITE_AMALGAMATION_DIR ${kez_sqlite_dir} CACHE PATH
    "Folder holding sqlite3.c and sqlite3.h; empty: made by scripts/sqlite-amalgamation" FORCE)
endif()
add_library(kez_sqlite3_amalgamation STATIC ${KEZ_SQLITE_AMALGAMATION_DIR}/sqlite3.c)
target_include_directories(kez_sqlite3_amalgamation SYSTEM PUBLIC ${KEZ_SQLITE_AMALGAMATION_DIR})
# kez never loads extensions; leaving the loader out also drops the need for
# dlopen.
target_compile_definitions(kez_sqlite3_amalgamation PRIVATE
  SQLITE_OMIT_LOAD_EXTENSION SQLITE_THREADSAFE=1)
# Third-party code: not held to our warnings.
target_compile_options(kez_sqlite3_amalgamation PRIVATE -w)
find_package(Threads REQUIRED)
target_link_libraries(kez_sqlite3_amalgamation PUBLIC Threads::Threads)
add_library(SQLite::SQLite3 ALIAS kez_sqlite3_amalgamation)
set(SQLite3_INCLUDE_DIRS ${KEZ_SQLITE_AMALGAMATION_DIR})

if(NOT KEZ_FUZZ)
  include(CTest)
  include(GoogleTest)
  set(KEZ_TEST_REPORT_DIR "${CMAKE_SOURCE_DIR}/build/reports" CACHE PATH
    "Where each GoogleTest test writes its JUnit XML report")
  # Built only when a test program that needs it is.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # GoogleTest names its targets GTest::gtest and so on itself, as
  # find_package(GTest) does.
  foreach(gtest_target IN ITEMS gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${gtest_target})
      add_library(GTest::${gtest_target} ALIAS ${gtest_target})
    endif()
  endforeach()
endif()
