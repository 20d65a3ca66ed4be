# Builds the vendored libraries once per target and version into a cache
# outside the checkout:
#   cmake -DPLATFORM=<windows-x86_64|linux-x86_64-static> [-DROOT=<dir>] [-DJOBS=3]
#         -P cmake/third_party/build.cmake
# Each library is installed into <ROOT>/<PLATFORM>/<lib>-<version>; a stamp file
# there records the recipe, so a changed recipe or compiler rebuilds it. A
# lock per target lets concurrent configures share the cache.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/versions.cmake)
get_filename_component(_source_root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(_sources "${_source_root}/third_party")

if(NOT DEFINED PLATFORM)
  message(FATAL_ERROR "PLATFORM must be windows-x86_64 or linux-x86_64-static")
endif()
if(NOT DEFINED ROOT OR ROOT STREQUAL "")
  if(DEFINED ENV{PELORIN_THIRD_PARTY_CACHE})
    set(ROOT "$ENV{PELORIN_THIRD_PARTY_CACHE}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(ROOT "$ENV{XDG_CACHE_HOME}/pelorin-third-party")
  else()
    set(ROOT "$ENV{HOME}/.cache/pelorin-third-party")
  endif()
endif()
if(NOT DEFINED JOBS)
  set(JOBS 3)
endif()
set(_target_root "${ROOT}/${PLATFORM}")
file(MAKE_DIRECTORY "${_target_root}")

# Options common to every library of one target.
set(_common -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_LIBDIR=lib)
if(PLATFORM STREQUAL "windows-x86_64")
  list(APPEND _common "-DCMAKE_TOOLCHAIN_FILE=${_source_root}/cmake/toolchains/mingw-w64-x86_64.cmake")
  set(_zlib -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include
      -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a)
  set(_compiler x86_64-w64-mingw32-gcc-posix)
elseif(PLATFORM STREQUAL "linux-x86_64-static")
  # A section per function and object, so that the self-contained link drops
  # what the runner never calls (cmake/SelfContained.cmake: --gc-sections).
  list(APPEND _common "-DCMAKE_C_FLAGS=-ffunction-sections -fdata-sections"
       "-DCMAKE_CXX_FLAGS=-ffunction-sections -fdata-sections")
  set(_zlib -DZLIB_INCLUDE_DIR=/usr/include
      -DZLIB_LIBRARY=/usr/lib/x86_64-linux-gnu/libz.a)
  set(_compiler cc)
else()
  message(FATAL_ERROR "unknown PLATFORM '${PLATFORM}'")
endif()
execute_process(COMMAND ${_compiler} --version OUTPUT_VARIABLE _compiler_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "\n.*" "" _compiler_version "${_compiler_version}")

# libcurl: HTTP and HTTPS (and WebSockets over them) only, every optional
# dependency off so the result does not depend on what the machine has.
set(_curl ${_zlib} -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF
    -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF -DENABLE_CURL_MANUAL=OFF
    -DCMAKE_DISABLE_FIND_PACKAGE_Perl=ON -DCURL_DISABLE_INSTALL=OFF
    -DHTTP_ONLY=ON -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF
    -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF
    -DCURL_USE_GSSAPI=OFF -DENABLE_ARES=OFF -DENABLE_THREADED_RESOLVER=ON
    -DCURL_USE_GNUTLS=OFF -DCURL_USE_MBEDTLS=OFF
    -DCURL_USE_WOLFSSL=OFF -DCURL_USE_RUSTLS=OFF -DCURL_DISABLE_LDAP=ON)
if(PLATFORM STREQUAL "windows-x86_64")
  list(APPEND _curl -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON
       -DENABLE_UNICODE=OFF)
else()
  list(APPEND _curl -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON
       -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs)
endif()

# libzip: deflate through zlib; no other codecs and no encryption backends.
set(_libzip ${_zlib} -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_OSSFUZZ=OFF
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF
    -DENABLE_ZSTD=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DLIBZIP_DO_INSTALL=ON)

# Patches applied to a copy of a library's tree before it is built (the tree
# in third_party/ stays the upstream release): <lib>_PATCHES per platform.
# curl-lazy-tls-init: libcurl sets up its TLS library (OpenSSL: configuration,
# engines, providers) when the first TLS connection is made instead of in
# curl_global_init, so a runner whose control plane is an http:// address
# never loads OpenSSL's code. Only for OpenSSL, which initialises itself
# thread-safely on first use anyway; Schannel's set-up is also what SSPI
# authentication needs, so the Windows build keeps curl's own order.
set(_patches "${CMAKE_CURRENT_LIST_DIR}/patches")
set(_curl_PATCHES "")
if(PLATFORM STREQUAL "linux-x86_64-static")
  set(_curl_PATCHES "${_patches}/curl-lazy-tls-init.patch")
endif()

set(_re2 -DRE2_BUILD_TESTING=OFF -DRE2_USE_ICU=OFF -DUSEPCRE=OFF)
set(_utf8proc -DUTF8PROC_INSTALL=ON -DUTF8PROC_ENABLE_TESTING=OFF)
# prometheus-cpp: the core alone (registry, metric types, text format); no
# HTTP server of its own, no push, no compression. Built and used as a static
# library: its export header wants PROMETHEUS_CPP_CORE_STATIC_DEFINE then.
set(_prometheus_flags "-DPROMETHEUS_CPP_CORE_STATIC_DEFINE")
if(PLATFORM STREQUAL "linux-x86_64-static")
  string(APPEND _prometheus_flags " -ffunction-sections -fdata-sections")
endif()
set(_prometheus-cpp -DENABLE_PULL=OFF -DENABLE_PUSH=OFF -DENABLE_COMPRESSION=OFF -DENABLE_TESTING=OFF
    -DGENERATE_PKGCONFIG=OFF -DUSE_THIRDPARTY_LIBRARIES=OFF "-DCMAKE_CXX_FLAGS=${_prometheus_flags}")

file(LOCK "${_target_root}/.lock" GUARD PROCESS TIMEOUT 3600)
foreach(lib IN LISTS PELORIN_TP_LIBS)
  set(_prefix "${_target_root}/${lib}-${PELORIN_TP_${lib}_VERSION}")
  string(JOIN " " _recipe "recipe ${PELORIN_TP_RECIPE}" "${_compiler_version}" ${_common} ${_${lib}})
  # Checkouts in other places share the cache: the recipe names the toolchain
  # file by its content, not by its path.
  string(REPLACE "${_source_root}" "<source>" _recipe "${_recipe}")
  foreach(_patch IN LISTS _${lib}_PATCHES)
    file(SHA256 "${_patch}" _patch_hash)
    get_filename_component(_patch_name "${_patch}" NAME)
    string(APPEND _recipe " patch ${_patch_name} ${_patch_hash}")
  endforeach()
  if(PLATFORM STREQUAL "windows-x86_64")
    file(SHA256 "${_source_root}/cmake/toolchains/mingw-w64-x86_64.cmake" _toolchain_hash)
    string(APPEND _recipe " toolchain ${_toolchain_hash}")
  endif()
  set(_stamp "${_prefix}/.pelorin-stamp")
  if(EXISTS "${_stamp}")
    file(READ "${_stamp}" _old)
    if(_old STREQUAL _recipe)
      continue()
    endif()
  endif()
  message(STATUS "third_party: building ${lib} ${PELORIN_TP_${lib}_VERSION} for ${PLATFORM}")
  string(TIMESTAMP _start "%s")
  set(_build "${_target_root}/.build/${lib}")
  # Installed beside the old copy and swapped in at the end, so that a build
  # using the old copy meanwhile never sees a half-filled folder.
  set(_staging "${_prefix}.new")
  set(_src "${_sources}/${lib}")
  file(REMOVE_RECURSE "${_build}" "${_staging}" "${_target_root}/.build/${lib}-src")
  if(_${lib}_PATCHES)
    set(_src "${_target_root}/.build/${lib}-src")
    file(COPY "${_sources}/${lib}/" DESTINATION "${_src}")
    foreach(_patch IN LISTS _${lib}_PATCHES)
      execute_process(COMMAND patch -p1 --forward --batch -i "${_patch}"
                      WORKING_DIRECTORY "${_src}" RESULT_VARIABLE _rc
                      OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
      if(_rc)
        message(FATAL_ERROR "third_party: ${_patch} does not apply to ${lib}:\n${_out}")
      endif()
    endforeach()
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${_src}" -B "${_build}" ${_common} ${_${lib}}
            "-DCMAKE_INSTALL_PREFIX=${_staging}"
    OUTPUT_FILE "${_target_root}/${lib}.configure.log" ERROR_FILE "${_target_root}/${lib}.configure.log"
    RESULT_VARIABLE _rc)
  if(_rc)
    message(FATAL_ERROR "third_party: configuring ${lib} failed, see ${_target_root}/${lib}.configure.log")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} --build "${_build}" -j ${JOBS} --target install
    OUTPUT_FILE "${_target_root}/${lib}.build.log" ERROR_FILE "${_target_root}/${lib}.build.log"
    RESULT_VARIABLE _rc)
  if(_rc)
    message(FATAL_ERROR "third_party: building ${lib} failed, see ${_target_root}/${lib}.build.log")
  endif()
  file(REMOVE_RECURSE "${_build}" "${_prefix}" "${_target_root}/.build/${lib}-src")
  file(WRITE "${_staging}/.pelorin-stamp" "${_recipe}")
  file(RENAME "${_staging}" "${_prefix}")
  string(TIMESTAMP _end "%s")
  math(EXPR _secs "${_end} - ${_start}")
  message(STATUS "third_party: ${lib} done in ${_secs} s")
endforeach()
file(LOCK "${_target_root}/.lock" RELEASE)
