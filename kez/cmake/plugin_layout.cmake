# A ready plugin:
#   cmake --install build/release --component plugin --prefix DIR
# kez's own files go under DIR/kez/, where the host puts nothing on the
# model's PATH (it adds a plugin's bin/ folder), and are replaced on every
# install: the launcher kez/launch, this build's kez where the launcher looks
# for it (kez/<os>-<arch>/kez) and kez's licence (kez/LICENSE). The plugin's
# own files, its manifest, hooks and changelog, are laid from the sample only
# where DIR has none, so installing again into a plugin of one's own (as for
# each platform's build) never overwrites them. Left out of a plain
# `cmake --install`, which installs kez and its manual page only.
set(KEZ_SAMPLE_PLUGIN_DIR ${PROJECT_SOURCE_DIR}/examples/plugin)

install(CODE "
  set(kez_plugin_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  foreach(kez_plugin_file IN ITEMS .claude-plugin/plugin.json hooks/hooks.json CHANGELOG.md)
    if(EXISTS \"\${kez_plugin_dir}/\${kez_plugin_file}\" OR IS_SYMLINK \"\${kez_plugin_dir}/\${kez_plugin_file}\")
      message(STATUS \"Kept the plugin's own: \${kez_plugin_dir}/\${kez_plugin_file}\")
    else()
      get_filename_component(kez_plugin_subdir \"\${kez_plugin_file}\" DIRECTORY)
      file(INSTALL DESTINATION \"\${kez_plugin_dir}/\${kez_plugin_subdir}\"
        TYPE FILE FILES \"${KEZ_SAMPLE_PLUGIN_DIR}/\${kez_plugin_file}\")
    endif()
  endforeach()"
  COMPONENT plugin
  EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION kez
  COMPONENT plugin
  EXCLUDE_FROM_ALL)
install(PROGRAMS ${KEZ_SAMPLE_PLUGIN_DIR}/kez/launch
  DESTINATION kez
  COMPONENT plugin
  EXCLUDE_FROM_ALL)
set(kez_plugin_platform_dir kez/${KEZ_TARGET_OS}-${KEZ_TARGET_ARCH})
install(TARGETS kez
  RUNTIME DESTINATION ${kez_plugin_platform_dir}
  COMPONENT plugin
  EXCLUDE_FROM_ALL)
kez_strip_on_install(plugin ${kez_plugin_platform_dir}/kez${CMAKE_EXECUTABLE_SUFFIX} EXCLUDE_FROM_ALL)
