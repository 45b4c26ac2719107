# Fails when a file of kez outside src/sys/ includes an operating system's
# header, reaches into a backend folder of sys/, or tests which system it is
# built for (_WIN32, __APPLE__, __linux__ ...): everything the system offers,
# and every decision that differs between systems, goes through sys/'s own
# headers, so that a new platform is one more backend folder and nothing else
# changes.
#
#   cmake -DKEZ_SOURCE_DIR=<kez/src> -P check_os_seam.cmake
#
# C++'s own headers have no ".h"; every ".h" header is a C or system header,
# and only the libraries named here may be included that way. <csignal> is
# C++'s, but what it offers beyond raise() is the system's signals.
cmake_minimum_required(VERSION 3.25)

if(NOT KEZ_SOURCE_DIR)
  message(FATAL_ERROR "check_os_seam: KEZ_SOURCE_DIR is not set")
endif()

set(allowed_c_headers "sqlite3.h" "utf8.h")
# The compilers' names for the systems they build for.
set(platform_macros_pattern
  "(_WIN32|_WIN64|WIN32|__APPLE__|__MACH__|__linux__|__linux|__unix__|__unix|__CYGWIN__|__MINGW32__|__MINGW64__|_MSC_VER|__FreeBSD__|__OpenBSD__|__NetBSD__|__sun|_AIX)")
set(allowed_prefixes "fmt/")

file(GLOB_RECURSE sources RELATIVE ${KEZ_SOURCE_DIR}
  ${KEZ_SOURCE_DIR}/*.cpp ${KEZ_SOURCE_DIR}/*.hpp ${KEZ_SOURCE_DIR}/*.h)
set(findings "")

# Every header of sys/ itself says on its first line which side of the seam
# it is: the seam kez includes, or what sys/ keeps to itself (what each
# backend gives the code written once). Only sys/ includes the latter.
set(seam_tag "// OS seam: included by kez, implemented in sys/.")
set(inside_tag "// Inside the OS seam: sys/ only, never included from outside it.")
set(inside_headers "")
file(GLOB seam_headers RELATIVE ${KEZ_SOURCE_DIR} ${KEZ_SOURCE_DIR}/sys/*.hpp)
foreach(header IN LISTS seam_headers)
  file(STRINGS ${KEZ_SOURCE_DIR}/${header} first_line LIMIT_COUNT 1)
  if(first_line STREQUAL inside_tag)
    list(APPEND inside_headers "${header}")
  elseif(NOT first_line STREQUAL seam_tag)
    string(APPEND findings "  ${header}: its first line is neither \"${seam_tag}\" nor \"${inside_tag}\"\n")
  endif()
endforeach()
foreach(source IN LISTS sources)
  if(source MATCHES "^sys/")
    continue()
  endif()
  file(STRINGS ${KEZ_SOURCE_DIR}/${source} conditions REGEX "^[ \t]*#[ \t]*(if|ifdef|ifndef|elif)[ \t(]")
  foreach(line IN LISTS conditions)
    # The space closes a name that ends the line.
    if("${line} " MATCHES "[^A-Za-z0-9_]${platform_macros_pattern}[^A-Za-z0-9_]")
      string(APPEND findings "  ${source}: tests ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  file(STRINGS ${KEZ_SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS includes)
    set(header "")
    if(line MATCHES "<([^>]+)>")
      set(header "${CMAKE_MATCH_1}")
      set(bad FALSE)
      if(header STREQUAL "csignal")
        set(bad TRUE)
      elseif(header MATCHES "\\.h$" AND NOT header IN_LIST allowed_c_headers)
        set(bad TRUE)
        foreach(prefix IN LISTS allowed_prefixes)
          string(FIND "${header}" "${prefix}" at)
          if(at EQUAL 0)
            set(bad FALSE)
          endif()
        endforeach()
      endif()
    elseif(line MATCHES "\"(sys/[^/\"]+/[^\"]+)\"")
      set(header "${CMAKE_MATCH_1}")
      set(bad TRUE)
    elseif(line MATCHES "\"(sys/[^/\"]+)\"" AND CMAKE_MATCH_1 IN_LIST inside_headers)
      set(header "${CMAKE_MATCH_1}")
      set(bad TRUE)
    else()
      set(bad FALSE)
    endif()
    if(bad)
      string(APPEND findings "  ${source}: ${header}\n")
    endif()
  endforeach()
endforeach()

if(findings)
  message(FATAL_ERROR
    "check_os_seam: only src/sys/ may include system headers, tell systems apart or include what sys/ keeps to itself, and each header of sys/ says which side of the seam it is; move these behind sys/ or tag them:\n"
    "${findings}")
endif()
message(STATUS "check_os_seam: ${KEZ_SOURCE_DIR} includes system headers, tells systems apart and reaches inside the seam in sys/ only")
