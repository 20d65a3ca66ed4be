#include "terminal/terminal_process.h"

namespace pelorin::terminal {

std::pair<int, int> clampWindowSize(int cols, int rows) {
  auto clamp = [](int v, int fallback) {
    if (v <= 0) return fallback;
    if (v > kMaxWindowSize) return kMaxWindowSize;
    return v;
  };
  return {clamp(cols, kDefaultCols), clamp(rows, kDefaultRows)};
}

}  // namespace pelorin::terminal
