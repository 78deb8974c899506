# The version numbers of the Windows version resource (cmake/build_values.cmake), as a table of
# version texts and the numbers they give. Run by CTest with cmake -P.
include(${CMAKE_CURRENT_LIST_DIR}/build_values.cmake)

set(cases
  "2027.01.03.051359=2027,1,3,513"
  "2027.12.31.235959=2027,12,31,2359"
  "2027.12.31.000059=2027,12,31,0"
  "1.2.3=1,2,3,0"
  "1.2.3.4.5=1,2,3,4"
  "10.0.99999999999=10,0,65535,0"
  "65535.65536=65535,65535,0,0"
  "1.2-beta.7=1,2,7,0"
  "v1=0,0,0,0"
  "=0,0,0,0")
set(failed 0)
foreach(case IN LISTS cases)
  string(REGEX MATCH "^([^=]*)=(.*)$" _ "${case}")
  set(version "${CMAKE_MATCH_1}")
  set(want "${CMAKE_MATCH_2}")
  rodizudizi_version_numbers(got "${version}")
  if(NOT got STREQUAL want)
    message(SEND_ERROR "version \"${version}\": got ${got}, want ${want}")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "version numbers: some cases failed")
endif()
