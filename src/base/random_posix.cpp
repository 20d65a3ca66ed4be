// Random bytes from the kernel (getrandom).

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/id.h"

namespace pelorin {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::string msg = "crypto/rand unavailable: ";
      msg += std::strerror(errno);
      msg += '\n';
      (void)!::write(STDERR_FILENO, msg.data(), msg.size());
      std::_Exit(2);
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace pelorin
