#include <cstdlib>

#include "platform/service_notify.h"

namespace pelorin::platform {
namespace {

// Windows services speak to their manager through the service control API,
// which this console program does not use.
class NoNotifier final : public ServiceNotifier {
 public:
  bool enabled() const override { return false; }
  std::optional<Duration> watchdog() const override { return std::nullopt; }
  Status Notify(std::string_view) override { return Ok(); }
};

}  // namespace

std::unique_ptr<ServiceNotifier> ServiceNotifier::FromEnvironment() {
  return std::make_unique<NoNotifier>();
}

}  // namespace pelorin::platform
