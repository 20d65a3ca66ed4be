#pragma once
// Windows only (*_windows.cpp): lets one thread cut short the blocking
// ReadFile or WriteFile of another. Anonymous pipes have no overlapped mode
// to wait on together with a stop event, but a synchronous call can be
// cancelled from outside (CancelSynchronousIo).

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pelorin::platform {

// One blocking call at a time, made by whichever thread calls run; abort
// from any other thread stops further calls and cancels the one under way.
class BlockingIo {
 public:
  BlockingIo() = default;
  BlockingIo(const BlockingIo&) = delete;
  BlockingIo& operator=(const BlockingIo&) = delete;
  ~BlockingIo() {
    if (thread_) ::CloseHandle(thread_);
  }

  // Runs `call` on this thread unless abort came first (false then).
  template <class F>
  bool run(F&& call) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (aborted_) return false;
      DWORD id = ::GetCurrentThreadId();
      if (thread_ == nullptr || threadId_ != id) {
        if (thread_) ::CloseHandle(thread_);
        thread_ = nullptr;
        // CancelSynchronousIo needs a real handle, not the pseudo handle.
        if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                               &thread_, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
          thread_ = nullptr;
        }
        threadId_ = id;
      }
      inCall_ = true;
    }
    call();
    {
      std::lock_guard<std::mutex> g(mu_);
      inCall_ = false;
    }
    cv_.notify_all();
    return true;
  }

  // Returns once no call is under way; none starts afterwards. A call that
  // has not reached its wait yet when cancelled is cancelled again. On the
  // calling thread itself only between calls.
  void abort() {
    std::unique_lock<std::mutex> lk(mu_);
    aborted_ = true;
    while (inCall_) {
      if (thread_) ::CancelSynchronousIo(thread_);
      cv_.wait_for(lk, std::chrono::milliseconds(1));
    }
  }

  bool aborted() const {
    std::lock_guard<std::mutex> g(mu_);
    return aborted_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  HANDLE thread_ = nullptr;  // the thread of the latest call
  DWORD threadId_ = 0;
  bool inCall_ = false;
  bool aborted_ = false;
};

}  // namespace pelorin::platform
