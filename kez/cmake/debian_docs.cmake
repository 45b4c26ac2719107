# What Debian's policy asks of every binary package besides its files: the
# copyright file and a changelog, compressed, in /usr/share/doc/kez/. Only the
# packages carry them (component debian_docs); `cmake --install` does not.
include(GNUInstallDirs)
find_program(KEZ_GZIP gzip REQUIRED)
set(KEZ_DOC_DIR ${CMAKE_BINARY_DIR}/debian-docs)
# A reproducible date when the build gives one, as dpkg's own tools do.
string(TIMESTAMP KEZ_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/../packaging/copyright.in ${KEZ_DOC_DIR}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/../packaging/changelog.in ${KEZ_DOC_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${KEZ_DOC_DIR}/changelog.gz
  # -n leaves the name and time out, so the same input gives the same bytes.
  COMMAND ${KEZ_GZIP} -9nc ${KEZ_DOC_DIR}/changelog > ${KEZ_DOC_DIR}/changelog.gz
  DEPENDS ${KEZ_DOC_DIR}/changelog
  COMMENT "Compressing the package changelog")
add_custom_target(kez_debian_docs ALL DEPENDS ${KEZ_DOC_DIR}/changelog.gz)
install(FILES ${KEZ_DOC_DIR}/copyright ${KEZ_DOC_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kez
  COMPONENT debian_docs
  EXCLUDE_FROM_ALL)
