# Versions of the vendored libraries in third_party/ (see third_party/README.md).
# The cache directory of each build is named <lib>-<version>; bump the recipe
# revision when the options in build.cmake change so that caches rebuild.
set(PELORIN_TP_LIBS curl libzip re2 utf8proc prometheus-cpp)
set(PELORIN_TP_curl_VERSION 8.21.0)
set(PELORIN_TP_libzip_VERSION 1.11.4)
set(PELORIN_TP_re2_VERSION 2023-03-01)
set(PELORIN_TP_utf8proc_VERSION 2.9.0)
set(PELORIN_TP_prometheus-cpp_VERSION 1.0.1)
set(PELORIN_TP_RECIPE 1)
