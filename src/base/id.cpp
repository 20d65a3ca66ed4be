#include "base/id.h"

#include <cstring>
#include <mutex>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "base/codec.h"

namespace pelorin {
namespace {

constexpr size_t kIDBytes = 6;

// Ids draw their bytes from a small buffer filled from the random source in
// one call, instead of one system call per id (a turn's start takes two).
// Drawn bytes are wiped; a forked child starts with an empty buffer, so that
// it never hands out the ids its parent will.
class IDBytes {
 public:
  IDBytes() {
#if !defined(_WIN32)
    // Held across the fork, so that the child's copy is never half drawn.
    pthread_atfork([] { Instance().mu_.lock(); }, [] { Instance().mu_.unlock(); },
                   [] {
                     IDBytes& b = Instance();
                     std::memset(b.pool_, 0, sizeof(b.pool_));
                     b.used_ = sizeof(b.pool_);
                     b.mu_.unlock();
                   });
#endif
  }
  static IDBytes& Instance() {
    static IDBytes* bytes = new IDBytes;  // never destroyed: ids may be drawn at exit
    return *bytes;
  }
  std::string Draw() {
    std::lock_guard<std::mutex> g(mu_);
    if (used_ + kIDBytes > sizeof(pool_)) {
      const std::string fresh = RandomBytes(sizeof(pool_));
      std::memcpy(pool_, fresh.data(), sizeof(pool_));
      used_ = 0;
    }
    std::string out(pool_ + used_, kIDBytes);
    std::memset(pool_ + used_, 0, kIDBytes);
    used_ += kIDBytes;
    return out;
  }

 private:
  std::mutex mu_;
  char pool_[16 * kIDBytes] = {};
  size_t used_ = sizeof(pool_);  // guarded by mu_
};

}  // namespace

std::string NewID(std::string_view prefix) {
  std::string id(prefix);
  id += '_';
  id += HexEncode(IDBytes::Instance().Draw());
  return id;
}

}  // namespace pelorin
