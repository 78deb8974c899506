# The launcher's build-time values (the RODIZUDIZI_* cache variables) as the header
# launcher/build_values.h, which only src/launcher/build_info.cc includes. The header is
# written at every build, so that a version left empty is the time of that build (UTC,
# YYYY.MM.DD.HHMMSS) rather than of a configure; when its text stays the same (a version set in
# the cache) the file is left alone and nothing is rebuilt.
#
# On Windows the same step writes the executable's resource script, so that its version
# information carries the same version text as the program.
#
# Included by CMakeLists.txt for rodizudizi_build_values; run with -P by the build.

# Writes text to file unless the file already holds exactly that.
function(rodizudizi_write_changed file text)
  set(old "")
  if(EXISTS ${file})
    file(READ ${file} old)
  endif()
  if(NOT text STREQUAL old)
    file(WRITE ${file} "${text}")
  endif()
endfunction()

# The four 16-bit numbers of a Windows version resource from a version text. The build's stamp
# YYYY.MM.DD.HHMMSS gives YYYY,MM,DD,HHMM (HHMMSS does not fit 16 bits), which still orders as
# the builds do; any other text gives its leading dot-separated numbers, missing ones 0 and each
# at most 65535.
function(rodizudizi_version_numbers out version)
  if(version MATCHES "^([0-9][0-9][0-9][0-9])\\.([0-9][0-9])\\.([0-9][0-9])\\.([0-9][0-9][0-9][0-9])[0-9][0-9]$")
    set(parts ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
  else()
    string(REPLACE "." ";" parts "${version}")
  endif()
  set(numbers "")
  foreach(i RANGE 3)
    list(LENGTH parts n)
    set(number 0)
    if(i LESS n)
      list(GET parts ${i} part)
      if(part MATCHES "^0*([0-9]+)")
        set(number ${CMAKE_MATCH_1})
      endif()
    endif()
    # More digits than 65535 has, or above it: the largest.
    string(LENGTH "${number}" length)
    if(length GREATER 5 OR number GREATER 65535)
      set(number 65535)
    endif()
    list(APPEND numbers ${number})
  endforeach()
  list(JOIN numbers "," joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  # The build's step: IN is the configured template, OUT the header; RC_IN and RC_OUT, when
  # given, the resource script's.
  string(TIMESTAMP stamp "%Y.%m.%d.%H%M%S" UTC)
  file(READ ${IN} text)
  string(REPLACE "@STAMP@" "${stamp}" text "${text}")
  rodizudizi_write_changed(${OUT} "${text}")
  if(DEFINED RC_IN)
    # VERSION is the version text with @STAMP@ still in it.
    string(REPLACE "@STAMP@" "${stamp}" version "${VERSION}")
    rodizudizi_version_numbers(numbers "${version}")
    file(READ ${RC_IN} text)
    string(REPLACE "@STAMP@" "${stamp}" text "${text}")
    string(REPLACE "@NUMBERS@" "${numbers}" text "${text}")
    rodizudizi_write_changed(${RC_OUT} "${text}")
  endif()
  return()
endif()

# text as a string of a resource script, without its quotes.
function(rodizudizi_rc_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Gives target (a library holding build_info.cc) the header, written before it compiles. On
# Windows, RESOURCES names the executable that gets cmake/windows/launcher.rc.in's resources.
function(rodizudizi_build_values target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "RESOURCES" "")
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
  set(rc_args "")
  set(rc_out "")
  if(arg_RESOURCES)
    rodizudizi_rc_string(rc_version "${version}")
    rodizudizi_rc_string(rc_product "${RODIZUDIZI_PRODUCT_NAME}")
    rodizudizi_rc_string(rc_company "${RODIZUDIZI_COMPANY}")
    rodizudizi_rc_string(rc_description "${RODIZUDIZI_DESCRIPTION}")
    set(rc_numbers "@NUMBERS@")
    set(rc_icon "${RODIZUDIZI_ICON_FILE}")
    set(rc_manifest "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/windows/program.manifest")
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/windows/launcher.rc.in ${dir}/launcher.rc.in
                   @ONLY)
    set(rc_out ${dir}/launcher.rc)
    set(rc_args -DRC_IN=${dir}/launcher.rc.in -DRC_OUT=${rc_out} -DVERSION=${version})
  endif()
  add_custom_target(${target}_build_values
    COMMAND ${CMAKE_COMMAND} -DIN=${dir}/build_values.h.in -DOUT=${dir}/launcher/build_values.h
            ${rc_args} -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    BYPRODUCTS ${dir}/launcher/build_values.h ${rc_out}
    VERBATIM)
  add_dependencies(${target} ${target}_build_values)
  if(arg_RESOURCES)
    target_sources(${arg_RESOURCES} PRIVATE ${rc_out})
    set_source_files_properties(${rc_out} PROPERTIES GENERATED TRUE
                                OBJECT_DEPENDS "${rc_icon};${rc_manifest}")
    add_dependencies(${arg_RESOURCES} ${target}_build_values)
  endif()
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
