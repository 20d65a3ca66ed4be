#pragma once
// Version texts of the self-upgrade: normalising, recognising a plain
// release version, and comparing.

#include <string>
#include <string_view>

namespace pelorin::upgrade {

// Trimmed, with one leading lower-case "v" dropped.
std::string normalizeVersion(std::string_view version);
// True for exactly "major.minor.patch" in decimal without leading zeros.
bool releaseVersion(std::string_view version);
// -1, 0 or 1 by major, minor, patch when both texts hold a version;
// otherwise 0 for equal normalised texts and 1 for different ones.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace pelorin::upgrade
