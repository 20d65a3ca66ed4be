#pragma once
// Windows' reserved device names. A file name whose part before the first dot,
// less trailing spaces, is one of them opens the device instead of a file:
// "nul.txt" and "CON .log" are the devices too. Letter case does not count.
#include <string_view>

namespace pelorin::platform {

bool IsDeviceName(std::string_view name);

}  // namespace pelorin::platform
