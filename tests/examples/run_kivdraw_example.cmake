# cmake -DEXAMPLE=<kiv_example_kivdraw> -DKIVDRAW=<kivdraw> -DWORK=<dir>
#       -DEXPECTED=<fig file> -P run_kivdraw_example.cmake
# Runs the drawing example in WORK, draws its dump as README.md says, and
# compares the FIG text with the one the picture in docs/ was made from.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
foreach(step "${EXAMPLE}" "${KIVDRAW};-ps;20;kivdraw-example")
  execute_process(COMMAND ${step} WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status STREQUAL "0" OR NOT err STREQUAL "")
    message(FATAL_ERROR "${step}: exit status ${status}, standard error:\n${err}")
  endif()
endforeach()
file(READ "${WORK}/kivdraw-example.fig" got)
# The figure's caption is the command line, here with the full path.
string(REPLACE "${KIVDRAW} " "kivdraw " got "${got}")
file(READ "${EXPECTED}" want)
if(NOT got STREQUAL want)
  message(FATAL_ERROR "${WORK}/kivdraw-example.fig differs from ${EXPECTED}")
endif()
