# The libraries of the Windows build, under the names the Linux build finds with find_package.
# They come from Debian: mingw-w64's system libraries, and source packages that
# scripts/install-windows-deps.sh fetches and builds (through scripts/windows-sources.sh) into
# RODIZUDIZI_WINDOWS_DEPS. Configuring only checks that they are there: it never downloads.
set(RODIZUDIZI_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/deps CACHE PATH
    "folder of the Windows libraries that scripts/install-windows-deps.sh prepares")
set(missing "")
foreach(file include/fmt/format.h include/simdjson.h simdjson/simdjson.cpp sodium/lib/libsodium.a
             zstd/lib/libzstd.a httplib/httplib.h)
  if(NOT EXISTS ${RODIZUDIZI_WINDOWS_DEPS}/${file})
    list(APPEND missing ${file})
  endif()
endforeach()
if(missing)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "The Windows libraries are missing from ${RODIZUDIZI_WINDOWS_DEPS} "
          "(${missing}). Fetch and build them first with:\n"
          "  bash scripts/install-windows-deps.sh ${RODIZUDIZI_WINDOWS_DEPS}")
endif()

# {fmt} header-only, through a folder holding only a link to Debian's headers: /usr/include
# itself must never be on a cross build's include path.
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt INTERFACE ${RODIZUDIZI_WINDOWS_DEPS}/include)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

# simdjson: Debian's header, the implementation from the source package of the same release.
add_library(simdjson STATIC ${RODIZUDIZI_WINDOWS_DEPS}/simdjson/simdjson.cpp)
target_include_directories(simdjson SYSTEM PUBLIC ${RODIZUDIZI_WINDOWS_DEPS}/include)
add_library(simdjson::simdjson ALIAS simdjson)

# libsodium (Ed25519), static.
add_library(sodium STATIC IMPORTED)
set_target_properties(sodium PROPERTIES
  IMPORTED_LOCATION ${RODIZUDIZI_WINDOWS_DEPS}/sodium/lib/libsodium.a
  INTERFACE_INCLUDE_DIRECTORIES ${RODIZUDIZI_WINDOWS_DEPS}/sodium/include
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

# libzstd (compressed chunk objects), static, under pkg-config's name on Linux.
add_library(PkgConfig::ZSTD STATIC IMPORTED)
set_target_properties(PkgConfig::ZSTD PROPERTIES
  IMPORTED_LOCATION ${RODIZUDIZI_WINDOWS_DEPS}/zstd/lib/libzstd.a
  INTERFACE_INCLUDE_DIRECTORIES ${RODIZUDIZI_WINDOWS_DEPS}/zstd/include)

# cpp-httplib's full header (the test servers and the publisher's server), over Winsock.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE ${RODIZUDIZI_WINDOWS_DEPS}/httplib)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32)

# GoogleTest from Debian's sources, built with the cross compiler. It defines GTest::gtest,
# GTest::gmock and GTest::gtest_main.
if(NOT RODIZUDIZI_FUZZ)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# Tests run under wine, in a prefix kept in the build folder (scripts/wine-server.sh starts its
# server before CTest).
set(RODIZUDIZI_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh ${RODIZUDIZI_WINEPREFIX})
