# Dependency lookup for both targets. Header-only libraries reach the mingw
# build through a staged include folder of links, never through /usr/include.

set(CORVEL_STAGED_INCLUDE ${CMAKE_BINARY_DIR}/staged-include)
file(MAKE_DIRECTORY ${CORVEL_STAGED_INCLUDE})
foreach(item fmt nlohmann stb)
  if(NOT EXISTS ${CORVEL_STAGED_INCLUDE}/${item})
    if(NOT EXISTS /usr/include/${item})
      message(FATAL_ERROR "missing /usr/include/${item}: run scripts/setup.sh")
    endif()
    file(CREATE_LINK /usr/include/${item} ${CORVEL_STAGED_INCLUDE}/${item} SYMBOLIC)
  endif()
endforeach()

add_library(corvel_deps INTERFACE)
target_include_directories(corvel_deps SYSTEM INTERFACE ${CORVEL_STAGED_INCLUDE})
target_compile_definitions(corvel_deps INTERFACE FMT_HEADER_ONLY=1)
if(WIN32)
  target_compile_definitions(corvel_deps INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
endif()

# libgcrypt (and libgpg-error) on both targets, for the crypto library. On Windows it is linked as a
# DLL (LGPL) and the DLLs are copied beside the executables.
find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
find_library(GCRYPT_LIBRARY NAMES gcrypt libgcrypt.dll.a REQUIRED)
find_library(GPG_ERROR_LIBRARY NAMES gpg-error libgpg-error.dll.a REQUIRED)
add_library(corvel_crypto_libs INTERFACE)
target_include_directories(corvel_crypto_libs SYSTEM INTERFACE ${GCRYPT_INCLUDE_DIR})
target_link_libraries(corvel_crypto_libs INTERFACE ${GCRYPT_LIBRARY} ${GPG_ERROR_LIBRARY})
if(WIN32)
  foreach(dll libgcrypt-20.dll libgpg-error-0.dll)
    find_file(dll_path_${dll} ${dll} PATHS /usr/x86_64-w64-mingw32/bin NO_DEFAULT_PATH REQUIRED)
    file(COPY ${dll_path_${dll}} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  endforeach()
endif()

# libqrencode for the ui library: Debian's library on Linux; built from Debian's source package
# (prepared by scripts/setup.sh) for Windows.
add_library(corvel_qrencode INTERFACE)
if(WIN32)
  set(QRENCODE_SRC ${CMAKE_SOURCE_DIR}/.deps/qrencode)
  if(NOT EXISTS ${QRENCODE_SRC}/qrencode.h)
    message(FATAL_ERROR "missing ${QRENCODE_SRC}: run scripts/setup.sh")
  endif()
  add_library(qrencode_static STATIC
    ${QRENCODE_SRC}/bitstream.c ${QRENCODE_SRC}/mask.c ${QRENCODE_SRC}/mmask.c
    ${QRENCODE_SRC}/mqrspec.c ${QRENCODE_SRC}/qrencode.c ${QRENCODE_SRC}/qrinput.c
    ${QRENCODE_SRC}/qrspec.c ${QRENCODE_SRC}/rsecc.c ${QRENCODE_SRC}/split.c)
  target_compile_definitions(qrencode_static PRIVATE STATIC_IN_RELEASE=static
    MAJOR_VERSION=4 MINOR_VERSION=1 MICRO_VERSION=1 VERSION="4.1.1")
  target_compile_options(qrencode_static PRIVATE -w)
  target_include_directories(qrencode_static SYSTEM PUBLIC ${QRENCODE_SRC})
  target_link_libraries(corvel_qrencode INTERFACE qrencode_static)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
  target_link_libraries(corvel_qrencode INTERFACE PkgConfig::QRENCODE)
endif()

# The HTTP client: WinHTTP (part of Windows) or Debian's libcurl.
add_library(corvel_http_libs INTERFACE)
if(WIN32)
  target_link_libraries(corvel_http_libs INTERFACE winhttp)
else()
  find_package(CURL REQUIRED)
  target_link_libraries(corvel_http_libs INTERFACE CURL::libcurl)
endif()

# cpp-httplib, the HTTP server inside the HTTP tests and the download
# benchmark: Debian's split form on Linux (with OpenSSL for the HTTPS case),
# the single header from Debian's source package (prepared by
# scripts/setup.sh) for the Windows tests.
if(CORVEL_TESTS OR NOT WIN32)
  add_library(corvel_httplib INTERFACE)
  if(WIN32)
    set(HTTPLIB_SRC ${CMAKE_SOURCE_DIR}/.deps/httplib)
    if(NOT EXISTS ${HTTPLIB_SRC}/httplib.h)
      message(FATAL_ERROR "missing ${HTTPLIB_SRC}/httplib.h: run scripts/setup.sh")
    endif()
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/httplib-include)
    file(CREATE_LINK ${HTTPLIB_SRC}/httplib.h ${CMAKE_BINARY_DIR}/httplib-include/httplib.h SYMBOLIC)
    target_include_directories(corvel_httplib SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/httplib-include)
    target_link_libraries(corvel_httplib INTERFACE ws2_32 crypt32)
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    find_package(OpenSSL REQUIRED)
    target_link_libraries(corvel_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
  endif()
endif()

add_library(corvel_system_libs INTERFACE)
if(WIN32)
  target_link_libraries(corvel_system_libs INTERFACE ws2_32 iphlpapi bcrypt setupapi advapi32 shell32 user32 kernel32)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(corvel_system_libs INTERFACE Threads::Threads)
endif()
target_link_libraries(corvel_deps INTERFACE corvel_system_libs)

# GoogleTest from Debian's source folder, built with this build's flags.
if(CORVEL_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
