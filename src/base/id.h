#pragma once
// Random identifiers from the operating system's secure random source.

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorin {

// `n` bytes from the secure random source. A failing source ends the process
// with "crypto/rand unavailable: <error>".
std::string RandomBytes(size_t n);
// prefix + "_" + 12 lower-case hex digits from 6 random bytes (drawn from a
// small buffer of the random source's bytes). Safe from any thread.
std::string NewID(std::string_view prefix);

}  // namespace pelorin
