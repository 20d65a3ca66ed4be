// Random bytes from the system's preferred generator (BCryptGenRandom).

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/id.h"

namespace pelorin {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n - got, 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + got), chunk,
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) {
      // As on the other platforms: an identifier or token without entropy is
      // worse than no process.
      std::fprintf(stderr, "crypto/rand unavailable: NTSTATUS 0x%08lx\n",
                   static_cast<unsigned long>(st));
      std::_Exit(2);
    }
    got += chunk;
  }
  return out;
}

}  // namespace pelorin
