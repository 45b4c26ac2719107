# Fails when the committed block reference differs from the block kez renders
# today: renders it into RENDERED with kez's own reference printer and compares
# the two files byte for byte.
#
# Usage: cmake -DKEZ_TESTS=<kez_tests> -DPRINTER=<print_block_reference.cmake>
#              -DREFERENCE=<committed file> -DRENDERED=<scratch file> -P check_block_reference.cmake

foreach(setting KEZ_TESTS PRINTER REFERENCE RENDERED)
  if(NOT ${setting})
    message(FATAL_ERROR "check_block_reference: ${setting} must be set")
  endif()
endforeach()

execute_process(
  COMMAND ${CMAKE_COMMAND} -DKEZ_TESTS=${KEZ_TESTS} -DOUTPUT=${RENDERED} -P ${PRINTER}
  OUTPUT_QUIET
  ERROR_VARIABLE render_errors
  RESULT_VARIABLE render_result)
if(NOT render_result EQUAL 0)
  message(FATAL_ERROR "check_block_reference: cannot render the block:\n${render_errors}")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E compare_files ${REFERENCE} ${RENDERED}
  RESULT_VARIABLE differs)
if(differs)
  # Shown on the test's own output: message() would re-indent the lines.
  find_program(DIFF diff)
  if(DIFF)
    execute_process(COMMAND ${DIFF} -u ${REFERENCE} ${RENDERED})
  else()
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "committed:")
    execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${REFERENCE})
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "rendered:")
    execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${RENDERED})
  endif()
  message(FATAL_ERROR
    "The committed block reference ${REFERENCE} differs from the block kez renders (above). "
    "Regenerate it with `cmake --build --preset dev --target block-reference` and commit it.")
endif()
message(STATUS "The block reference matches the block kez renders.")
