# Runs quenx in a fresh folder holding the data as quendata.txt and the three
# files of an earlier run (prefix quenx), made by quenx itself, since quenx
# replaces only files that it wrote. Checks the exit status, that
# standard error starts with STDERR_START and, after the settings line, holds
# STDERR_HAS, and that standard output holds STDOUT_HAS. A failed run must
# leave the earlier files exactly as they were and nothing else behind, and
# so must one that only prints (KEEPS_FILES); any other that succeeds
# replaces all three.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
configure_file("${DATA}" "${WORK_DIR}/quendata.txt" COPYONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/../../../examples/quendata.txt"
  "${WORK_DIR}/earlier.txt" COPYONLY)
execute_process(COMMAND "${QUENX}" -q -m simplex -p 3 -s 99 earlier.txt
  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE earlier_status OUTPUT_QUIET ERROR_QUIET)
if(NOT earlier_status EQUAL 0)
  message(FATAL_ERROR "the earlier run failed with status ${earlier_status}")
endif()
file(REMOVE "${WORK_DIR}/earlier.txt")
foreach(extension txt tsv json)
  file(READ "${WORK_DIR}/quenx.${extension}" earlier_${extension})
endforeach()

separate_arguments(arguments UNIX_COMMAND "${ARGS}")
execute_process(COMMAND "${QUENX}" ${arguments} WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL EXPECT_STATUS)
  message(FATAL_ERROR "exit status ${status}, expected ${EXPECT_STATUS}\nstdout: ${out}\nstderr: ${err}")
endif()
string(FIND "${err}" "${STDERR_START}" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "standard error does not start with [${STDERR_START}]:\n${err}")
endif()
if(STDERR_HAS)
  string(FIND "${err}" "${STDERR_HAS}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "standard error lacks [${STDERR_HAS}]:\n${err}")
  endif()
endif()
if(STDOUT_HAS)
  string(FIND "${out}" "${STDOUT_HAS}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "standard output lacks [${STDOUT_HAS}]:\n${out}")
  endif()
endif()

file(GLOB left RELATIVE "${WORK_DIR}" "${WORK_DIR}/*")
list(SORT left)
set(expected_files quendata.txt quenx.json quenx.tsv quenx.txt)
if(NOT left STREQUAL expected_files)
  message(FATAL_ERROR "the folder holds ${left}, expected ${expected_files}")
endif()
foreach(extension txt tsv json)
  file(READ "${WORK_DIR}/quenx.${extension}" after)
  if(status EQUAL 0 AND NOT KEEPS_FILES AND after STREQUAL earlier_${extension})
    message(FATAL_ERROR "a finished run left quenx.${extension} as it was")
  endif()
  if((KEEPS_FILES OR NOT status EQUAL 0) AND NOT after STREQUAL earlier_${extension})
    message(FATAL_ERROR "quenx.${extension} was changed")
  endif()
endforeach()
