#pragma once
// Working directories that would hand a remote user the whole account.

#include <string>

namespace pelorin::config {

// True when `workdir` (absolute, cleaned) is the file-system root or the
// user's home directory, by $HOME or by the account's own entry. Where the
// directory exists it is compared as a directory on disk, so another
// spelling of the same place (a link to it) counts too.
bool exposesWholeAccount(const std::string& workdir);

}  // namespace pelorin::config
