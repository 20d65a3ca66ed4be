# What the Windows cross-build takes from the build machine: the header-only
# libraries of Debian's own packages (Boost, nlohmann/json, fmt in header-only
# mode), seen through a folder that holds only them so that no other header
# of /usr/include reaches the mingw compiler; and googletest built from
# Debian's sources.
set(_host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${_host_headers}")
foreach(dir boost nlohmann fmt)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} is missing (scripts/install-deps.sh installs it)")
  endif()
  file(CREATE_LINK "/usr/include/${dir}" "${_host_headers}/${dir}" SYMBOLIC)
endforeach()

# Tests run under wine, in a prefix of this build's own, quietly; a start that
# wine itself failed is tried once more (see wine-run.sh).
if(PELORIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEDEBUG=-all
      "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${PELORIN_WINE})
endif()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${_host_headers}")

add_library(fmt::fmt-header-only INTERFACE IMPORTED GLOBAL)
target_include_directories(fmt::fmt-header-only SYSTEM INTERFACE "${_host_headers}")
target_compile_definitions(fmt::fmt-header-only INTERFACE FMT_HEADER_ONLY=1)

# Windows 10 APIs (ConPTY, and the socket calls Asio picks from the version).
add_library(Boost::boost INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::boost SYSTEM INTERFACE "${_host_headers}")
target_compile_definitions(Boost::boost INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)

if(PELORIN_BUILD_TESTS)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gmock gtest_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()

# The same 8 MiB stack per thread as on Linux: Windows' default of 1 MiB
# (also what winpthreads gives new threads) is too small for the deepest
# JSON the parser accepts.
add_link_options(-Wl,--stack,8388608)
