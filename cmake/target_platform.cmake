# Names the platform kez is built for the way the sample plugin's launcher
# (examples/plugin/kez/launch) names its folders, kez/<os>-<arch>/kez, and the
# way package files are named: KEZ_TARGET_OS (linux, macos, windows) and
# KEZ_TARGET_ARCH (x86_64, arm64).
if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(KEZ_TARGET_OS macos)
else()
  string(TOLOWER ${CMAKE_SYSTEM_NAME} KEZ_TARGET_OS)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(KEZ_TARGET_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(KEZ_TARGET_ARCH x86_64)
else()
  set(KEZ_TARGET_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()
