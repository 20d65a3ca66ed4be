#pragma once
// Pure helpers of the background loops.

#include <string>
#include <vector>

#include "base/json.h"

namespace pelorin::host {

// The non-empty "delivery_id" texts of the objects in the notification's
// "items" list, in order.
std::vector<std::string> notificationDeliveryIDs(const json::Json& notification);

}  // namespace pelorin::host
