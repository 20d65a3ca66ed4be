#include "entry/hardening.h"

namespace pelorin::entry {

// No Windows form yet: there a process of the same user may open this one,
// and the command line it shows is a copy that argv does not reach.
Status MakeNonDumpable() { return Ok(); }
Status RaiseDescriptorLimit() { return Ok(); }
void HideSecretArguments(int, char**) {}

}  // namespace pelorin::entry
