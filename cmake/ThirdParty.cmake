# The vendored libraries of third_party/, built once per platform and version
# into a cache outside the checkout (cmake/third_party/build.cmake), offered as
# imported static targets under the names their own packages use:
#   CURL::libcurl  libzip::zip  re2::re2  utf8proc::utf8proc  prometheus-cpp::core
# With PELORIN_THIRD_PARTY empty the same names stand for the system's
# libraries (pkg-config), so the subsystems link one set of names either way.
set(PELORIN_THIRD_PARTY "" CACHE STRING
    "Build the vendored libraries for this platform (windows-x86_64, linux-x86_64-static); empty: use the system's")
set(PELORIN_THIRD_PARTY_CACHE "" CACHE PATH
    "Where the vendored builds are kept (default: \$PELORIN_THIRD_PARTY_CACHE, else \$XDG_CACHE_HOME or ~/.cache, then /pelorin-third-party)")
set(PELORIN_THIRD_PARTY_JOBS 3 CACHE STRING "Parallel jobs of the vendored builds")

include(${CMAKE_CURRENT_LIST_DIR}/third_party/versions.cmake)

# _pelorin_tp_import(<target> <lib> <archive> DEFINES <...> LINK <...>)
function(_pelorin_tp_import target lib archive)
  cmake_parse_arguments(ARG "" "" "DEFINES;LINK" ${ARGN})
  set(_prefix "${PELORIN_THIRD_PARTY_ROOT}/${lib}-${PELORIN_TP_${lib}_VERSION}")
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${_prefix}/lib/${archive}"
    INTERFACE_INCLUDE_DIRECTORIES "${_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${ARG_LINK}")
endfunction()

if(PELORIN_THIRD_PARTY STREQUAL "")
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
  foreach(_pair CURL::libcurl=CURL libzip::zip=LIBZIP re2::re2=RE2 utf8proc::utf8proc=UTF8PROC)
    string(REPLACE "=" ";" _pair "${_pair}")
    list(GET _pair 0 _name)
    list(GET _pair 1 _pkg)
    add_library(${_name} INTERFACE IMPORTED GLOBAL)
    target_link_libraries(${_name} INTERFACE PkgConfig::${_pkg})
  endforeach()
  find_package(prometheus-cpp CONFIG REQUIRED)
  return()
endif()

if(NOT PELORIN_THIRD_PARTY MATCHES "^(windows-x86_64|linux-x86_64-static)$")
  message(FATAL_ERROR "PELORIN_THIRD_PARTY: unknown platform '${PELORIN_THIRD_PARTY}'")
endif()
set(_root "${PELORIN_THIRD_PARTY_CACHE}")
if(_root STREQUAL "")
  if(DEFINED ENV{PELORIN_THIRD_PARTY_CACHE} AND NOT "$ENV{PELORIN_THIRD_PARTY_CACHE}" STREQUAL "")
    set(_root "$ENV{PELORIN_THIRD_PARTY_CACHE}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_root "$ENV{XDG_CACHE_HOME}/pelorin-third-party")
  else()
    set(_root "$ENV{HOME}/.cache/pelorin-third-party")
  endif()
endif()
set(PELORIN_THIRD_PARTY_ROOT "${_root}/${PELORIN_THIRD_PARTY}")

# Quick when the cache is current: only the stamps are read.
execute_process(
  COMMAND ${CMAKE_COMMAND} -DPLATFORM=${PELORIN_THIRD_PARTY} -DROOT=${_root}
          -DJOBS=${PELORIN_THIRD_PARTY_JOBS} -P ${CMAKE_CURRENT_LIST_DIR}/third_party/build.cmake
  RESULT_VARIABLE _rc)
if(_rc)
  message(FATAL_ERROR "building the vendored libraries failed")
endif()

if(PELORIN_THIRD_PARTY STREQUAL "windows-x86_64")
  add_library(ZLIB::ZLIB STATIC IMPORTED GLOBAL)
  set_target_properties(ZLIB::ZLIB PROPERTIES
    IMPORTED_LOCATION /usr/x86_64-w64-mingw32/lib/libz.a
    INTERFACE_INCLUDE_DIRECTORIES /usr/x86_64-w64-mingw32/include)
  set(_curl_link ZLIB::ZLIB bcrypt advapi32 crypt32 secur32 ws2_32 iphlpapi)
else()
  add_library(ZLIB::ZLIB STATIC IMPORTED GLOBAL)
  set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION /usr/lib/x86_64-linux-gnu/libz.a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  find_package(OpenSSL 3 REQUIRED)
  set(_curl_link OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
endif()

_pelorin_tp_import(CURL::libcurl curl libcurl.a DEFINES CURL_STATICLIB LINK ${_curl_link})
_pelorin_tp_import(libzip::zip libzip libzip.a DEFINES ZIP_STATIC LINK ZLIB::ZLIB)
_pelorin_tp_import(re2::re2 re2 libre2.a LINK Threads::Threads)
_pelorin_tp_import(utf8proc::utf8proc utf8proc libutf8proc.a DEFINES UTF8PROC_STATIC)
_pelorin_tp_import(prometheus-cpp::core prometheus-cpp libprometheus-cpp-core.a
                   DEFINES PROMETHEUS_CPP_CORE_STATIC_DEFINE LINK Threads::Threads)
message(STATUS "third_party: ${PELORIN_THIRD_PARTY_ROOT}")
