# Runs quen under a sweep of address-space limits. Each run must either
# finish with the bytes of an unlimited run or refuse cleanly: status 1, one
# "Error: " line on standard error, nothing on standard output, the earlier
# results file as it was and no other file left. Below some limit the loader
# cannot map the libraries and the program never starts; such runs are
# passed over. The sweep must see at least one clean refusal and one
# finished run. The data's bounds pin every estimate to 0, so the output does
# not depend on the clock's seed.
function(run_in folder limit)
  file(REMOVE_RECURSE "${folder}")
  file(MAKE_DIRECTORY "${folder}")
  configure_file("${DATA}" "${folder}/quendata.txt" COPYONLY)
  file(WRITE "${folder}/quenresults.txt" "results of an earlier run\n")
  if(limit)
    set(command sh -c "ulimit -v ${limit} && exec \"$0\"" "${QUEN}")
  else()
    set(command "${QUEN}")
  endif()
  execute_process(COMMAND ${command} WORKING_DIRECTORY "${folder}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(status "${status}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

run_in("${WORK_DIR}/unlimited" "")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the unlimited run failed: ${status}\n${err}")
endif()
set(normal_out "${out}")
set(normal_err "${err}")
file(READ "${WORK_DIR}/unlimited/quenresults.txt" normal_results)

set(refused 0)
set(finished 0)
foreach(limit RANGE 8000 64000 2000)
  set(folder "${WORK_DIR}/limit_${limit}")
  run_in("${folder}" ${limit})
  file(GLOB left RELATIVE "${folder}" "${folder}/*")
  list(SORT left)
  file(READ "${folder}/quenresults.txt" results)
  if(status EQUAL 127 AND err MATCHES "error while loading shared libraries")
    continue()
  elseif(status EQUAL 0)
    # Short of memory for the exact check alone, a run says so and goes on.
    string(REPLACE "Warning: not enough memory to check the fits against the exact least-squares optimum\n"
      "" err_without_check "${err}")
    if(NOT out STREQUAL normal_out OR NOT results STREQUAL normal_results
       OR NOT (err STREQUAL normal_err OR err_without_check STREQUAL ""
               OR err_without_check STREQUAL normal_err))
      message(FATAL_ERROR "limit ${limit} KiB: a finished run with other bytes\n${out}\n${err}")
    endif()
    math(EXPR finished "${finished} + 1")
  elseif(status EQUAL 1)
    if(NOT err MATCHES "^Error: [^\n]*\n$" OR NOT out STREQUAL "")
      message(FATAL_ERROR "limit ${limit} KiB: refused without one error line\n[${out}]\n[${err}]")
    endif()
    if(NOT results STREQUAL "results of an earlier run\n")
      message(FATAL_ERROR "limit ${limit} KiB: a refused run changed quenresults.txt")
    endif()
    math(EXPR refused "${refused} + 1")
  else()
    message(FATAL_ERROR "limit ${limit} KiB: status ${status}\n${out}\n${err}")
  endif()
  if(NOT left STREQUAL "quendata.txt;quenresults.txt")
    message(FATAL_ERROR "limit ${limit} KiB: the folder holds ${left}")
  endif()
endforeach()
if(refused EQUAL 0 OR finished EQUAL 0)
  message(FATAL_ERROR "the sweep saw ${refused} refusals and ${finished} finished runs")
endif()
message(STATUS "${refused} clean refusals, ${finished} finished runs")
