#pragma once
// Runs a function when the scope ends, however it ends.

#include <utility>

namespace pelorin::host {

template <class F>
class AtExit {
 public:
  explicit AtExit(F fn) : fn_(std::move(fn)) {}
  ~AtExit() { fn_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  F fn_;
};

}  // namespace pelorin::host
