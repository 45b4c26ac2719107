# Runs the disabled reference test of kez_tests, cuts the rendered block out
# of its output, prints it and stores it (plus one newline) in OUTPUT.
#
# Usage: cmake -DKEZ_TESTS=<kez_tests> -DOUTPUT=<file> -P print_block_reference.cmake

if(NOT KEZ_TESTS OR NOT OUTPUT)
  message(FATAL_ERROR "print_block_reference: KEZ_TESTS and OUTPUT must both be set")
endif()

execute_process(
  COMMAND ${KEZ_TESTS}
    --gtest_filter=notice_block.DISABLED_print_canonical_block_reason_for_reference
    --gtest_also_run_disabled_tests
  OUTPUT_VARIABLE test_output
  ERROR_VARIABLE test_errors
  RESULT_VARIABLE test_result)

if(NOT test_result EQUAL 0)
  message(FATAL_ERROR
    "print_block_reference: the reference test failed (${test_result})\n${test_output}\n${test_errors}")
endif()

set(open_tag "<qmb-version-changelog>")
set(close_tag "</qmb-version-changelog>")
string(FIND "${test_output}" "${open_tag}" block_begin)
string(FIND "${test_output}" "${close_tag}" block_close REVERSE)
if(block_begin EQUAL -1 OR block_close EQUAL -1 OR block_close LESS block_begin)
  message(FATAL_ERROR "print_block_reference: no block found in the test output\n${test_output}")
endif()

string(LENGTH "${close_tag}" close_length)
math(EXPR block_length "${block_close} + ${close_length} - ${block_begin}")
string(SUBSTRING "${test_output}" ${block_begin} ${block_length} block)

get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
file(WRITE "${OUTPUT}" "${block}\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E cat "${OUTPUT}")
