#include "support/build_paths.h"

namespace pelorin::testing {
const char* SourceDir() { return PELORIN_BUILD_SOURCE_DIR; }
}  // namespace pelorin::testing
