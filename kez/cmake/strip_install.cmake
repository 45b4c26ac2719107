# Installed copies of kez are stripped, as shipped programs are: the symbols
# only serve a debugger, which has the build tree. Debug builds keep theirs,
# so that a sanitizer report from an installed dev build still names frames.
# `cmake --install --strip` does the same for every configuration.
function(kez_strip_on_install component relative_path)
  if(NOT CMAKE_STRIP)
    return()
  endif()
  install(CODE "
    if(NOT CMAKE_INSTALL_CONFIG_NAME STREQUAL \"Debug\" AND NOT CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${relative_path}\"
        RESULT_VARIABLE kez_strip_result)
      if(NOT kez_strip_result EQUAL 0)
        message(FATAL_ERROR \"cannot strip ${relative_path}\")
      endif()
    endif()"
    COMPONENT ${component} ${ARGN})
endfunction()
