#include "host/rerun_delay.h"

#include <algorithm>

namespace pelorin::host {

Duration RerunDelay::GiveUp(Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  last_ = last_ == Duration::zero() ? first_ : std::min(last_ * 2, max_);
  until_ = now + last_;
  return last_;
}

void RerunDelay::Reset() {
  std::lock_guard<std::mutex> g(mu_);
  last_ = Duration::zero();
  until_ = {};
}

Duration RerunDelay::Remaining(Clock::time_point now) const {
  std::lock_guard<std::mutex> g(mu_);
  return until_ > now ? until_ - now : Duration::zero();
}

}  // namespace pelorin::host
