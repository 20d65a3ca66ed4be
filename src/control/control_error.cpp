#include "control/control_error.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "net/http_client.h"

namespace pelorin::control {

Error StatusError(int status, std::string_view body) {
  std::string_view excerpt = body.substr(0, std::min(body.size(), net::kErrorExcerpt));
  std::string msg = std::to_string(status) + ": ";
  msg += text::TrimSpace(excerpt);
  return Error::Control(status, std::move(msg));
}

Error MissingCredential(std::string message) { return Error::Control(0, std::move(message)); }

bool hasAnyStatus(const Error& err, std::initializer_list<int> statuses) {
  const Error* c = err.Find(ErrorKind::Control);
  if (c == nullptr) return false;
  return std::find(statuses.begin(), statuses.end(), c->status()) != statuses.end();
}

}  // namespace pelorin::control
