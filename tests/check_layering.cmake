# The layers' private headers enforce the direction of the includes: a
# source compiled as a kernel (TBSM_LAYER=2) that includes the model's
# header, or as the frame (1) that includes the kernels', or as the model (3)
# that includes the game's, does not compile,
# while each header compiles in its own layer.
#   cmake -DCXX=<compiler> -DSRC=<src folder> -DINCLUDE=<include folder> -P check_layering.cmake
set(cases
  "2|model/model.h|FAIL"
  "1|kernels/kernels.h|FAIL"
  "1|model/model.h|FAIL"
  "2|kernels/kernels.h|OK"
  "3|model/model.h|OK"
  "3|game/game.h|FAIL"
  "2|game/game.h|FAIL"
  "1|game/game.h|FAIL"
  "4|game/game.h|OK")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 layer)
  list(GET fields 1 header)
  list(GET fields 2 expect)
  execute_process(
    COMMAND ${CXX} -std=c++17 -fsyntax-only -x c++ -DTBSM_LAYER=${layer}
            -I${SRC} -I${INCLUDE} -include ${header} /dev/null
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "FAIL")
    if(status EQUAL 0 OR NOT err MATCHES "must not")
      message(FATAL_ERROR "layer ${layer} including ${header} should be refused:\n${err}")
    endif()
  elseif(NOT status EQUAL 0)
    message(FATAL_ERROR "layer ${layer} including ${header} should compile:\n${err}")
  endif()
endforeach()
message(STATUS "layering: includes flow downwards only")
