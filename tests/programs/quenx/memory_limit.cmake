# quenx under an address-space limit too small for the estimates of a
# million permutations but enough to start: the simplex, which keeps every
# permutation's estimates (its check recounts them), must stop before
# fitting, with one "Error:" line that names the estimates and their size,
# status 1, and the earlier outputs as they were. The raw test past its
# limit of kept estimates fits three times and keeps none, and the
# per-effect test counts the fits as they come: both finish there. So does
# a design of 200 alleles and 59 crosses, whose 20,100 parameters' square
# (3.2 GB) it never takes.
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
    COMMAND sh -c "ulimit -v 60000 && exec \"$0\" -q -s 1 -t 1 -p 1000000 -m simplex $1" "${QUENX}" "${option}"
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

# Runs that finish under the limit: the raw test's million permutations (a
# whole run that kept them would take 96 MB), and the wide design.
foreach(run "60000|-q -s 1 -t 1 -p 1000000 --test raw|${DATA}"
            "1000000|-q -s 1 -t 1 -p 20|${WIDE}")
  string(REGEX MATCH "^([^|]*)[|]([^|]*)[|](.*)$" run "${run}")
  set(limit "${CMAKE_MATCH_1}")
  separate_arguments(options UNIX_COMMAND "${CMAKE_MATCH_2}")
  configure_file("${CMAKE_MATCH_3}" "${WORK_DIR}/quendata.txt" COPYONLY)
  execute_process(
    COMMAND sh -c "ulimit -v ${limit} && exec \"$0\" \"$@\"" "${QUENX}" ${options}
    WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR err MATCHES "Error")
    message(FATAL_ERROR "${options} under ${limit} KiB: status ${status}\nstdout: [${out}]\nstderr: [${err}]")
  endif()
endforeach()

# A split raw-test run under the same limit: each chunk streams its 100,000
# permutations' estimates to its estimates file (kept in the part they took
# hundreds of megabytes), and the merge reads them back a block at a time.
configure_file("${DATA}" "${WORK_DIR}/quendata.txt" COPYONLY)
set(parts)
foreach(chunk 1 2)
  execute_process(
    COMMAND sh -c "ulimit -v 60000 && exec \"$0\" -q -s 1 -t 1 -p 200000 --test raw -o part${chunk} --chunk ${chunk}/2" "${QUENX}"
    WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR err MATCHES "Error")
    message(FATAL_ERROR "chunk ${chunk}/2 under 60000 KiB: status ${status}\nstdout: [${out}]\nstderr: [${err}]")
  endif()
  list(APPEND parts "part${chunk}.part.json")
endforeach()
execute_process(
  COMMAND sh -c "ulimit -v 60000 && exec \"$0\" merge \"$@\" -o merged" "${QUENX}" ${parts}
  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR err MATCHES "Error" OR NOT EXISTS "${WORK_DIR}/merged.tsv")
  message(FATAL_ERROR "merge under 60000 KiB: status ${status}\nstdout: [${out}]\nstderr: [${err}]")
endif()
