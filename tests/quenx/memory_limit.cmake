# quenx under an address-space limit too small for the estimates of a
# million permutations but enough to start: it must stop before fitting,
# with one "Error:" line that names the estimates and their size, status 1,
# and the earlier outputs as they were. The raw test keeps every
# permutation's estimates (its max-T scales by their spread); the per-effect
# test counts them as they come and keeps none.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
configure_file("${DATA}" "${WORK_DIR}/quendata.txt" COPYONLY)
# An earlier run's text in quen's layout, which quenx knows for its own.
set(earlier "            0.5000       0.100\n           24.0000\n     1      1.0000       0.100\n")
file(WRITE "${WORK_DIR}/quenx.txt" "${earlier}")
# With --report the K values of R squared kept for the page are taken with
# the estimates, and counted in the size.
foreach(run "|(0.096 GB)" "--report|(0.104 GB, with their R squared for --report)")
  string(REGEX MATCH "^([^|]*)[|](.*)$" run "${run}")
  set(option "${CMAKE_MATCH_1}")
  set(size "${CMAKE_MATCH_2}")
  execute_process(
    COMMAND sh -c "ulimit -v 60000 && exec \"$0\" -q -s 1 -t 1 -p 1000000 --test raw $1" "${QUENX}" "${option}"
    WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(expected "Error: --permutations: not enough memory to keep 1000000 permutations of 10 parameters ${size}\n")
  if(NOT status EQUAL 1 OR NOT out STREQUAL "" OR NOT err MATCHES "\n(.*)$"
     OR NOT CMAKE_MATCH_1 STREQUAL expected)
    message(FATAL_ERROR "${option}: status ${status}\nstdout: [${out}]\nstderr: [${err}]")
  endif()
  file(GLOB left RELATIVE "${WORK_DIR}" "${WORK_DIR}/*")
  list(SORT left)
  file(READ "${WORK_DIR}/quenx.txt" kept)
  if(NOT left STREQUAL "quendata.txt;quenx.txt" OR NOT kept STREQUAL earlier)
    message(FATAL_ERROR "${option}: the folder holds ${left}; quenx.txt: ${kept}")
  endif()
endforeach()
