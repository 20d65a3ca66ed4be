# Shared build settings and the helper that defines one library per subsystem.
find_package(Threads REQUIRED)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDeps.cmake)
  if(PELORIN_THIRD_PARTY STREQUAL "")
    set(PELORIN_THIRD_PARTY windows-x86_64 CACHE STRING "" FORCE)
  endif()
else()
  find_package(PkgConfig REQUIRED)
endif()
# Before OpenSSL: a static build asks for its static archives.
include(${CMAKE_CURRENT_LIST_DIR}/ThirdParty.cmake)
if(WIN32)
  # Windows' own: BCrypt for hashes and random bytes.
  set(PELORIN_FMT fmt::fmt-header-only)
  set(PELORIN_CRYPTO bcrypt)
  # TLS of the WebSocket channels: see src/net/README.md.
  set(PELORIN_TLS CURL::libcurl)
else()
  find_package(nlohmann_json 3 REQUIRED)
  find_package(fmt REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(Boost 1.74 REQUIRED)
  # Self-contained builds take fmt header-only: Debian ships no static libfmt.
  if(PELORIN_THIRD_PARTY STREQUAL "")
    set(PELORIN_FMT fmt::fmt)
  else()
    set(PELORIN_FMT fmt::fmt-header-only)
  endif()
  set(PELORIN_CRYPTO OpenSSL::Crypto)
  set(PELORIN_TLS OpenSSL::SSL OpenSSL::Crypto)
endif()

# The executables' allocator. The stdout pump builds and frees an event tree
# per line of agent output, a few dozen small blocks each; jemalloc's
# per-thread caches take them about a third faster than glibc's malloc, and it
# keeps fragmentation low in a process that runs for weeks. Sanitizer and fuzz
# builds keep the sanitizer's own allocator.
option(PELORIN_JEMALLOC "Link jemalloc as the allocator of the executables" ON)
set(_pelorin_use_jemalloc OFF)
if(PELORIN_JEMALLOC AND NOT WIN32 AND PELORIN_SANITIZE STREQUAL "" AND NOT PELORIN_BUILD_FUZZ)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  set(_pelorin_use_jemalloc ON)
endif()

set(_pelorin_allocator_target PkgConfig::JEMALLOC)
include(${CMAKE_CURRENT_LIST_DIR}/SelfContained.cmake)

# pelorin_link_allocator(<executable>): jemalloc with the settings of
# jemalloc_conf.cpp.
set(_pelorin_allocator_conf ${CMAKE_CURRENT_LIST_DIR}/jemalloc_conf.cpp)
function(pelorin_link_allocator target)
  if(_pelorin_use_jemalloc)
    target_link_libraries(${target} PRIVATE ${_pelorin_allocator_target})
    target_sources(${target} PRIVATE ${_pelorin_allocator_conf})
    target_compile_definitions(${target} PRIVATE PELORIN_JEMALLOC=1)
  endif()
endfunction()

set(_pelorin_warnings -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
if(PELORIN_WERROR)
  list(APPEND _pelorin_warnings -Werror)
endif()

set(_pelorin_sanitize_flags "")
if(PELORIN_SANITIZE STREQUAL "address")
  set(_pelorin_sanitize_flags -fsanitize=address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
elseif(PELORIN_SANITIZE STREQUAL "thread")
  # Asio uses atomic_thread_fence, which g++ warns ThreadSanitizer cannot see.
  set(_pelorin_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
endif()

function(pelorin_target_defaults target)
  target_compile_options(${target} PRIVATE ${_pelorin_warnings} ${_pelorin_sanitize_flags})
  target_link_options(${target} PRIVATE ${_pelorin_sanitize_flags})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()

# The libraries' sources compiled in batches: each batch parses the shared
# headers (Asio, Beast, nlohmann/json, fmt) once instead of once per file; the
# libraries of a ci build took under half their compile time. For the Linux
# builds that run the tests from scratch (ci, the sanitizers, the upgrade
# scenarios' releases); a development build recompiles only the file it
# changed. Not for the mingw-w64 build: batched, its WebSocket and control
# client tests under wine faulted (exception 0xc0000029) or hung. A name
# defined at file scope in two files of one library clashes in a batch
# ("redefinition of ..."), and so does a file that includes a system header
# before the settings another file's header makes for it: give helpers names
# that say what they are for, or list the file below.
option(PELORIN_UNITY_SOURCES "Compile each library's sources in batches of files" OFF)
set(PELORIN_UNITY_SOURCES_BATCH 8 CACHE STRING "Library source files per batch")

set(_pelorin_unity_alone
  entry/hardening_windows.cpp      # <windows.h> before the ConPTY version terminal_process.h asks for
  git/history.cpp                  # RepoPrefix()
  host/host_session.cpp            # trimSlashes()
  net/curl_tls_stream_windows.cpp  # GlobalInit()
  session/session_turn.cpp         # seconds()
  workspace/workspace_fs_posix.cpp # joinOS()
)
list(TRANSFORM _pelorin_unity_alone PREPEND ${CMAKE_SOURCE_DIR}/src/)

# pelorin_library(<name> [DEPS <libs...>]): every .cpp in the folder, with the
# other platform's *_windows.cpp / *_posix.cpp left out.
function(pelorin_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    list(FILTER _sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER _sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  set(_deps "")
  foreach(dep IN LISTS ARG_DEPS)
    if(TARGET pelorin_${dep})
      list(APPEND _deps pelorin_${dep})
    else()
      list(APPEND _deps ${dep})
    endif()
  endforeach()
  if(NOT _sources)
    # A folder whose first sources have not arrived yet.
    add_library(pelorin_${name} INTERFACE)
    target_include_directories(pelorin_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(pelorin_${name} INTERFACE ${_deps} Threads::Threads)
    return()
  endif()
  add_library(pelorin_${name} STATIC ${_sources})
  set_source_files_properties(${_pelorin_unity_alone} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  pelorin_target_defaults(pelorin_${name})
  if(PELORIN_UNITY_SOURCES)
    set_target_properties(pelorin_${name} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${PELORIN_UNITY_SOURCES_BATCH})
  endif()
  target_link_libraries(pelorin_${name} PUBLIC ${_deps} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY PELORIN_LIBRARIES pelorin_${name})
endfunction()

# The Windows executable's manifest and version resource (windres): the
# product version is the stamped one ("dev" and "" read as 0.1.0, as the
# program itself reports), the numeric version its first three numbers.
function(pelorin_windows_resources target)
  enable_language(RC)
  set(text "${PELORIN_VERSION}")
  if(text STREQUAL "" OR text STREQUAL "dev")
    set(text "0.1.0")
  endif()
  set(major 0)
  set(minor 0)
  set(patch 0)
  if(text MATCHES "^v?([0-9]+)(\\.([0-9]+))?(\\.([0-9]+))?")
    set(major ${CMAKE_MATCH_1})
    if(CMAKE_MATCH_3)
      set(minor ${CMAKE_MATCH_3})
    endif()
    if(CMAKE_MATCH_5)
      set(patch ${CMAKE_MATCH_5})
    endif()
  endif()
  # The resource compiler takes the text between quotes as it stands.
  string(REPLACE "\"" "" text "${text}")
  set(PELORIN_RC_VERSION_TEXT "${text}")
  set(PELORIN_RC_VERSION_COMMAS "${major},${minor},${patch},0")
  set(PELORIN_RC_VERSION_DOTTED "${major}.${minor}.${patch}.0")
  set(dir "${CMAKE_BINARY_DIR}/resources")
  set(PELORIN_RC_MANIFEST "${dir}/${target}.manifest")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/pelorin-runner-client.manifest.in
                 ${PELORIN_RC_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/pelorin-runner-client.rc.in
                 ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  set_source_files_properties(${dir}/${target}.rc PROPERTIES OBJECT_DEPENDS ${PELORIN_RC_MANIFEST})
endfunction()
