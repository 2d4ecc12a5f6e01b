# Runs PROGRAM with ARGUMENTS and fails unless its output is EXPECTED, byte
# for byte.
execute_process(COMMAND ${PROGRAM} ${ARGUMENTS} OUTPUT_VARIABLE Actual RESULT_VARIABLE Result)
file(READ ${EXPECTED} Expected)
if(NOT Result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${Result}:\n${Actual}")
endif()
if(NOT Actual STREQUAL Expected)
  message(FATAL_ERROR "Output differs from ${EXPECTED}.\n--- expected\n${Expected}--- actual\n${Actual}")
endif()
