#include <mutex>

#include "platform/service_notify.h"

namespace pelorin::platform {
namespace {

// A console program started by hand has no manager to tell.
class NoNotifier final : public ServiceNotifier {
 public:
  bool enabled() const override { return false; }
  std::optional<Duration> watchdog() const override { return std::nullopt; }
  Status Notify(std::string_view) override { return Ok(); }
};

std::mutex g_mu;
std::function<std::unique_ptr<ServiceNotifier>()>* g_make = nullptr;  // guarded by g_mu

}  // namespace

void ServiceNotifier::SetProcessNotifier(std::function<std::unique_ptr<ServiceNotifier>()> make) {
  std::lock_guard<std::mutex> g(g_mu);
  delete g_make;
  g_make = make ? new std::function<std::unique_ptr<ServiceNotifier>()>(std::move(make)) : nullptr;
}

std::unique_ptr<ServiceNotifier> ServiceNotifier::FromEnvironment() {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_make) return (*g_make)();
  return std::make_unique<NoNotifier>();
}

}  // namespace pelorin::platform
