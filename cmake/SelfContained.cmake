# The self-contained release executable: every library linked statically
# except the C library, so that the one file an upgrade replaces needs
# nothing beside it but glibc (which stays shared: its name service and
# iconv modules are loaded at run time and must match it). The vendored
# libcurl, libzip, RE2 and utf8proc and Debian's static OpenSSL and zlib come
# from PELORIN_THIRD_PARTY=linux-x86_64-static; libstdc++, libgcc and
# jemalloc are taken as archives here.
option(PELORIN_SELF_CONTAINED "Link every library but the C library statically" OFF)
if(NOT PELORIN_SELF_CONTAINED)
  return()
endif()
if(WIN32 OR NOT PELORIN_THIRD_PARTY STREQUAL "linux-x86_64-static")
  message(FATAL_ERROR "PELORIN_SELF_CONTAINED needs -DPELORIN_THIRD_PARTY=linux-x86_64-static")
endif()
add_link_options(-static-libstdc++ -static-libgcc)
# The relative relocations of the position-independent executable packed
# (DT_RELR): about 27,000 of them, whose 650 KB table the start-up reads and
# leaves resident, shrink to a few KB. GNU ld writes the version dependency
# that glibc asks of such an executable; lld 14 cannot, so the self-contained
# executable is linked by GNU ld (the last -fuse-ld given wins).
add_link_options(-fuse-ld=bfd -Wl,-z,pack-relative-relocs)
# Code and data the runner never reaches left out of the executable (the
# vendored libraries are built the same way, cmake/third_party/build.cmake).
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)
if(_pelorin_use_jemalloc)
  # The position-independent archive: the executable is a PIE.
  find_library(PELORIN_JEMALLOC_ARCHIVE NAMES libjemalloc_pic.a REQUIRED)
  add_library(pelorin_jemalloc_static STATIC IMPORTED GLOBAL)
  set_target_properties(pelorin_jemalloc_static PROPERTIES
    IMPORTED_LOCATION "${PELORIN_JEMALLOC_ARCHIVE}"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS};m")
  set(_pelorin_allocator_target pelorin_jemalloc_static)
endif()
