# What makes the shipped Windows programs ones that Windows trusts: resources (an application
# manifest, and for the launcher an icon and version information), Windows 10 as the minimum in
# the PE header, and an Authenticode signature when the build is given a certificate.
enable_language(RC)

set(RODIZUDIZI_PRODUCT_NAME "RoDizudizi" CACHE STRING "RoDizudizi.exe's product name (version information)")
set(RODIZUDIZI_COMPANY "" CACHE STRING "RoDizudizi.exe's company name (version information)")
set(RODIZUDIZI_DESCRIPTION "RoDizudizi game launcher" CACHE STRING "RoDizudizi.exe's file description (version information)")
set(RODIZUDIZI_ICON "" CACHE FILEPATH "RoDizudizi.exe's icon (.ico); empty: the built-in one")

set(RODIZUDIZI_SIGN_CERT "" CACHE FILEPATH "Authenticode: the signing certificate (PEM); empty: the programs stay unsigned")
set(RODIZUDIZI_SIGN_KEY "" CACHE STRING "Authenticode: the private key (PEM file, or a PKCS#11 URI with RODIZUDIZI_SIGN_PKCS11_MODULE)")
set(RODIZUDIZI_SIGN_PKCS11_MODULE "" CACHE FILEPATH "Authenticode: the PKCS#11 module of a hardware key")
set(RODIZUDIZI_SIGN_PASS_FILE "" CACHE FILEPATH "Authenticode: a file holding the private key's password")
set(RODIZUDIZI_SIGN_TIMESTAMP "" CACHE STRING "Authenticode: an RFC 3161 time-stamp server's URL")

# The icon the launcher gets: the publisher's, or one drawn by scripts/gen_icon.py.
if(RODIZUDIZI_ICON STREQUAL "")
  set(RODIZUDIZI_ICON_FILE ${PROJECT_BINARY_DIR}/generated/RoDizudizi.ico)
else()
  get_filename_component(RODIZUDIZI_ICON_FILE "${RODIZUDIZI_ICON}" ABSOLUTE)
  if(NOT EXISTS "${RODIZUDIZI_ICON_FILE}")
    message(FATAL_ERROR "RODIZUDIZI_ICON: no file ${RODIZUDIZI_ICON_FILE}")
  endif()
endif()
if(RODIZUDIZI_SIGN_CERT AND NOT RODIZUDIZI_SIGN_KEY)
  message(FATAL_ERROR "RODIZUDIZI_SIGN_CERT is set but RODIZUDIZI_SIGN_KEY is not")
endif()
if(RODIZUDIZI_SIGN_CERT)
  find_program(OSSLSIGNCODE osslsigncode REQUIRED)
endif()

# Makes target a shipped program: stripped, Windows 10 as its minimum, signed when the build has
# a certificate. The signature goes on last, after stripping, so that every later step (a
# release's -self, which records the file's SHA-256) sees the signed bytes.
function(rodizudizi_windows_program target)
  # Older Windows refuses a program whose subsystem version is above its own with a clear
  # message, instead of failing later on a missing function.
  target_link_options(${target} PRIVATE -s -Wl,--major-os-version,10,--minor-os-version,0
                      -Wl,--major-subsystem-version,10,--minor-subsystem-version,0)
  if(RODIZUDIZI_SIGN_CERT)
    set(args -cert ${RODIZUDIZI_SIGN_CERT} -key ${RODIZUDIZI_SIGN_KEY})
    if(RODIZUDIZI_SIGN_PKCS11_MODULE)
      list(APPEND args -pkcs11module ${RODIZUDIZI_SIGN_PKCS11_MODULE})
    endif()
    if(RODIZUDIZI_SIGN_PASS_FILE)
      list(APPEND args -pass-file ${RODIZUDIZI_SIGN_PASS_FILE})
    endif()
    if(RODIZUDIZI_SIGN_TIMESTAMP)
      list(APPEND args -timestamp ${RODIZUDIZI_SIGN_TIMESTAMP})
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/sign-windows.sh ${args} $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()

# The manifest alone, for the publishing tool.
function(rodizudizi_windows_manifest target)
  set(rc_manifest ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/windows/program.manifest)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/windows/publish.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${rc_manifest})
endfunction()

# The built-in icon, drawn at build time as a source of target.
function(rodizudizi_default_icon target)
  if(RODIZUDIZI_ICON STREQUAL "")
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_custom_command(OUTPUT ${RODIZUDIZI_ICON_FILE}
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/gen_icon.py ${RODIZUDIZI_ICON_FILE}
      DEPENDS ${PROJECT_SOURCE_DIR}/scripts/gen_icon.py
      VERBATIM)
    target_sources(${target} PRIVATE ${RODIZUDIZI_ICON_FILE})
  endif()
endfunction()
