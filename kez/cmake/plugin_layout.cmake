# A ready plugin: the sample plugin's manifest, hooks and changelog, the
# licence, and kez where the hooks run it (bin/kez):
#   cmake --install build/release --component plugin --prefix DIR
# Left out of a plain `cmake --install`, which installs kez and its manual
# page only.
set(KEZ_SAMPLE_PLUGIN_DIR ${PROJECT_SOURCE_DIR}/examples/plugin)
install(DIRECTORY ${KEZ_SAMPLE_PLUGIN_DIR}/.claude-plugin ${KEZ_SAMPLE_PLUGIN_DIR}/hooks
  DESTINATION .
  COMPONENT plugin
  EXCLUDE_FROM_ALL)
install(FILES ${KEZ_SAMPLE_PLUGIN_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION .
  COMPONENT plugin
  EXCLUDE_FROM_ALL)
install(TARGETS kez
  RUNTIME DESTINATION bin
  COMPONENT plugin
  EXCLUDE_FROM_ALL)
kez_strip_on_install(plugin bin/kez EXCLUDE_FROM_ALL)
