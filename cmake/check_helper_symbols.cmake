# Fails when an archive in ARCHIVES defines or needs a symbol of a library in FORBID
# (ICU, Boost, c-ares; comma-separated; see helper_safe.cmake). Run as:
#   cmake -DNM=<nm> -DARCHIVES=<a;b;...> -DFORBID=<ICU,Boost> -P <this file>
# ICU's C functions carry its version as a suffix (u_tolower_72), its C++ ones a
# versioned namespace; Boost's are in namespace boost; c-ares's C functions begin with
# "ares_".
set(symbols_ICU "u[a-z0-9]*_[A-Za-z0-9]+_[0-9][0-9]|.*icu_[0-9]+::.*")
set(symbols_Boost "(.*[^A-Za-z0-9_])?boost::.*")
set(symbols_c-ares "ares_[A-Za-z0-9_]+")

string(REPLACE "," ";" forbid "${FORBID}")
set(patterns)
foreach(library IN LISTS forbid)
  if(NOT DEFINED symbols_${library})
    message(FATAL_ERROR "unknown library ${library}")
  endif()
  list(APPEND patterns "${symbols_${library}}")
endforeach()
list(JOIN patterns "|" pattern)
list(JOIN forbid " or " names)

set(failures)
foreach(archive IN LISTS ARCHIVES)
  execute_process(COMMAND ${NM} -C ${archive} OUTPUT_VARIABLE symbols RESULT_VARIABLE result
                  ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${archive}: ${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line IN LISTS lines)
    if(line MATCHES "[ \t](${pattern})$")
      list(APPEND failures "${archive}: ${line}")
    endif()
  endforeach()
endforeach()
if(failures)
  list(LENGTH failures count)
  list(SUBLIST failures 0 20 shown)
  string(REPLACE ";" "\n  " shown "${shown}")
  message(FATAL_ERROR "${count} ${names} symbols in checked targets:\n  ${shown}")
endif()
list(LENGTH ARCHIVES count)
message(STATUS "no ${names} symbols in ${count} archives")
