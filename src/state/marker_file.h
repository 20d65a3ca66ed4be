#pragma once
// Reading the runtime marker's file only as far as this runner can trust it:
// a marker decides which processes the next start kills, so one that another
// user could have written (or swapped in through a link) is never acted on.

#include <string>

#include "base/error.h"

namespace pelorin::state {

struct markerFile {
  bool found = false;
  std::string text;
  // Why the file is not trusted; empty when it is (text then holds it).
  std::string distrust;
};

// A missing file is found = false. On POSIX the file is trusted only as a
// regular file, not a link, owned by this process's user, with mode 0600;
// a read error is returned.
Result<markerFile> readMarkerFile(const std::string& path, size_t limit);

}  // namespace pelorin::state
