#include "base/console.h"

namespace pelorin::console {

// A terminal takes UTF-8 bytes as they are.
bool WriteIfConsole(int, std::string_view) { return false; }

}  // namespace pelorin::console
