#include <cerrno>

#include "platform/fs.h"
#include "state/marker_file.h"

namespace pelorin::state {

// The working directory's access list is what guards the file here; there
// are no owner and mode bits to check.
Result<markerFile> readMarkerFile(const std::string& path, size_t limit) {
  markerFile out;
  auto data = platform::ReadFileLimited(path, limit);
  if (!data) {
    if (HasErrno(data.error(), ENOENT)) return out;
    return Fail(data.error());
  }
  out.found = true;
  out.text = std::move(*data);
  return out;
}

}  // namespace pelorin::state
