#include "support/build_paths.h"

#ifdef _WIN32
#include <string>
#endif

namespace pelorin::testing {

#ifdef _WIN32
namespace {
// A cross-built test runs under wine, which shows the build machine's root
// as drive Z:.
const char* Native(const char* path) {
  static thread_local std::string out;
  out = path;
  if (!out.empty() && out[0] == '/') {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
    out = "Z:" + out;
  }
  return out.c_str();
}
}  // namespace

const char* SourceDir() {
  static const std::string dir = Native(PELORIN_BUILD_SOURCE_DIR);
  return dir.c_str();
}
const char* WindowsTreeHelper() {
  static const std::string helper = Native(PELORIN_TEST_TREE_HELPER);
  return helper.c_str();
}
#else
const char* SourceDir() { return PELORIN_BUILD_SOURCE_DIR; }
#endif

}  // namespace pelorin::testing
