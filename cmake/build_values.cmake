# The launcher's build-time values (the RODIZUDIZI_* cache variables) as the header
# launcher/build_values.h, which only src/launcher/build_info.cc includes. The header is
# written at every build, so that a version left empty is the time of that build (UTC,
# YYYY.MM.DD.HHMMSS) rather than of a configure; when its text stays the same (a version set in
# the cache) the file is left alone and nothing is rebuilt.
#
# Included by CMakeLists.txt for rodizudizi_build_values; run with -P by the build.

if(CMAKE_SCRIPT_MODE_FILE)
  # The build's step: IN is the configured template, OUT the header.
  file(READ ${IN} text)
  string(TIMESTAMP stamp "%Y.%m.%d.%H%M%S" UTC)
  string(REPLACE "@STAMP@" "${stamp}" text "${text}")
  set(old "")
  if(EXISTS ${OUT})
    file(READ ${OUT} old)
  endif()
  if(NOT text STREQUAL old)
    file(WRITE ${OUT} "${text}")
  endif()
  return()
endif()

# Gives target (a library holding build_info.cc) the header, written before it compiles.
function(rodizudizi_build_values target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  # Configure fills in the cache values; the build fills in @STAMP@.
  if(RODIZUDIZI_VERSION STREQUAL "")
    set(version "@STAMP@")
  else()
    set(version "${RODIZUDIZI_VERSION}")
  endif()
  if(RODIZUDIZI_REQUIRE_SIGNED_CHANNELS)
    set(require_signed 1)
  else()
    set(require_signed 0)
  endif()
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/build_values.h.in ${dir}/build_values.h.in
                 @ONLY)
  add_custom_target(${target}_build_values
    COMMAND ${CMAKE_COMMAND} -DIN=${dir}/build_values.h.in -DOUT=${dir}/launcher/build_values.h
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    BYPRODUCTS ${dir}/launcher/build_values.h
    VERBATIM)
  add_dependencies(${target} ${target}_build_values)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
