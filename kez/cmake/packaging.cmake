# Packages of kez: a .tar.gz (and on Linux a .deb) holding bin/kez and its
# manual page, one per target platform.
#   cpack --config build/release/CPackConfig.cmake -B build/packages

# Debian's tools take the maintainer from DEBFULLNAME and DEBEMAIL; so does
# the first configure here. Without them the field is a placeholder that
# lintian rejects: set the cache variable, or those two, to ship.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(kez_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(kez_default_maintainer "kez maintainers <kez@localhost>")
endif()
set(KEZ_PACKAGE_MAINTAINER "${kez_default_maintainer}"
  CACHE STRING "Maintainer field of the kez .deb: Name <address>")
if(KEZ_PACKAGE_MAINTAINER MATCHES "@localhost>$")
  message(STATUS "KEZ_PACKAGE_MAINTAINER is the placeholder ${KEZ_PACKAGE_MAINTAINER}; "
    "set it (or DEBFULLNAME and DEBEMAIL) before shipping a .deb")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/debian_docs.cmake)

# One package per target platform, named as cmake/target_platform.cmake says.
if(KEZ_TARGET_OS STREQUAL "linux")
  set(CPACK_GENERATOR "TGZ;DEB")
elseif(KEZ_TARGET_OS STREQUAL "windows")
  set(CPACK_GENERATOR "ZIP")
else()
  set(CPACK_GENERATOR "TGZ")
endif()
set(CPACK_PACKAGE_NAME kez)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "kez maintainers")
set(CPACK_PACKAGE_CONTACT ${KEZ_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Stop-hook companion of a Claude Code plugin that announces its upgrades once")
# One line per line of the .deb's long description.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "kez runs as a Claude Code plugin's Stop hook. When the plugin's version is"
  "newer than the one the user last heard about, it queues one version-change"
  "notice for the session that stopped, in that session's SQLite spool, and"
  "records the new version. `kez status` shows what it sees and what it would"
  "do, without writing anything.")
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${KEZ_TARGET_OS}-${KEZ_TARGET_ARCH})
# What `cmake --install` of kez puts in place, and the copyright and changelog
# files; tests have no install rules.
set(CPACK_COMPONENTS_ALL kez debian_docs)
# Named one by one, since a whole-project install leaves out debian_docs,
# which `cmake --install` must not put in place.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};kez;/"
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};debian_docs;/")
# A Windows ZIP holds bin/kez.exe alone: Debian's documents, a gzipped
# changelog among them, are nothing a Windows user looks for.
if(KEZ_TARGET_OS STREQUAL "windows")
  set(CPACK_COMPONENTS_ALL kez)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};kez;/")
endif()
# The host's strip reads ELF only; a Mach-O kez ships with its symbols.
if(KEZ_TARGET_OS STREQUAL "macos")
  set(CPACK_STRIP_FILES OFF)
else()
  set(CPACK_STRIP_FILES ON)
endif()

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KEZ_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The target's architecture, not the build machine's, which is what CPack
# would ask dpkg for.
if(KEZ_TARGET_ARCH STREQUAL "x86_64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
elseif(KEZ_TARGET_ARCH STREQUAL "arm64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(KEZ_STATIC_LINK)
  # A static executable needs no shared library at run time.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  # A dynamically linked kez needs its libraries; dpkg-shlibdeps names them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
