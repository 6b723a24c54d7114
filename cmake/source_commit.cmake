# Writes the source commit of the tree SOURCE_DIR into OUTPUT, as
#   #define TBSM_SOURCE_COMMIT "<hash>"        a clean checkout
#   #define TBSM_SOURCE_COMMIT "<hash>-dirty"  tracked or untracked changes
#   #define TBSM_SOURCE_COMMIT "unknown"       not a checkout's top (a tarball), or no git
# (with FORMAT=text, the bare value and a newline).  Run at every build, so
# the commit a library names is the one its sources were compiled from; the
# file is rewritten only when the value changes, so an unchanged tree
# recompiles nothing.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... [-DFORMAT=text] -P source_commit.cmake
if(NOT DEFINED SOURCE_DIR OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "source_commit.cmake needs -DSOURCE_DIR=... -DOUTPUT=...")
endif()
set(commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel HEAD
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    string(REPLACE "\n" ";" out "${out}")
    list(LENGTH out n)
    if(n EQUAL 2)
      list(GET out 0 top)
      list(GET out 1 head)
      get_filename_component(top "${top}" REALPATH)
      get_filename_component(here "${SOURCE_DIR}" REALPATH)
      # Only the tree's own repository names its commit: sources unpacked
      # inside some other checkout are not that checkout's commit.
      if(top STREQUAL here AND head MATCHES "^[0-9a-f]+$")
        execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" status --porcelain
                        RESULT_VARIABLE rc OUTPUT_VARIABLE changes ERROR_QUIET
                        OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(rc EQUAL 0)
          set(commit "${head}")
          if(NOT changes STREQUAL "")
            set(commit "${head}-dirty")
          endif()
        endif()
      endif()
    endif()
  endif()
endif()
if(FORMAT STREQUAL "text")
  set(content "${commit}\n")
else()
  set(content "/* Generated at every build by cmake/source_commit.cmake. */\n#define TBSM_SOURCE_COMMIT \"${commit}\"\n")
endif()
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
