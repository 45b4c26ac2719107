# A ready plugin: the sample plugin's manifest, hooks and changelog, the
# licence, its launcher bin/kez and this build's kez where the launcher looks
# for it (bin/<os>-<arch>/kez):
#   cmake --install build/release --component plugin --prefix DIR
# Installing the builds of other platforms into the same DIR gives a plugin
# that runs on each of them. Left out of a plain `cmake --install`, which
# installs kez and its manual page only.
set(KEZ_SAMPLE_PLUGIN_DIR ${PROJECT_SOURCE_DIR}/examples/plugin)
install(DIRECTORY ${KEZ_SAMPLE_PLUGIN_DIR}/.claude-plugin ${KEZ_SAMPLE_PLUGIN_DIR}/hooks
  DESTINATION .
  COMPONENT plugin
  EXCLUDE_FROM_ALL)
install(FILES ${KEZ_SAMPLE_PLUGIN_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION .
  COMPONENT plugin
  EXCLUDE_FROM_ALL)
install(PROGRAMS ${KEZ_SAMPLE_PLUGIN_DIR}/bin/kez
  DESTINATION bin
  COMPONENT plugin
  EXCLUDE_FROM_ALL)
set(kez_plugin_platform_dir bin/${KEZ_TARGET_OS}-${KEZ_TARGET_ARCH})
install(TARGETS kez
  RUNTIME DESTINATION ${kez_plugin_platform_dir}
  COMPONENT plugin
  EXCLUDE_FROM_ALL)
kez_strip_on_install(plugin ${kez_plugin_platform_dir}/kez${CMAKE_EXECUTABLE_SUFFIX} EXCLUDE_FROM_ALL)
