# Fails when an archive in ARCHIVES defines or needs an ICU or Boost symbol (see
# helper_safe.cmake). Run as: cmake -DNM=<nm> -DARCHIVES=<a;b;...> -P <this file>
set(failures)
foreach(archive IN LISTS ARCHIVES)
  execute_process(COMMAND ${NM} -C ${archive} OUTPUT_VARIABLE symbols RESULT_VARIABLE result
                  ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${archive}: ${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line IN LISTS lines)
    # ICU's C functions carry its version as a suffix (u_tolower_72), its C++ ones a
    # versioned namespace; Boost's are in namespace boost.
    if(line MATCHES "[ \t](u[a-z0-9]*_[A-Za-z0-9]+_[0-9][0-9]|.*icu_[0-9]+::.*|(.*[^A-Za-z0-9_])?boost::.*)$")
      list(APPEND failures "${archive}: ${line}")
    endif()
  endforeach()
endforeach()
if(failures)
  list(LENGTH failures count)
  list(SUBLIST failures 0 20 shown)
  string(REPLACE ";" "\n  " shown "${shown}")
  message(FATAL_ERROR "${count} ICU or Boost symbols in helper targets:\n  ${shown}")
endif()
list(LENGTH ARCHIVES count)
message(STATUS "no ICU or Boost symbols in ${count} archives")
