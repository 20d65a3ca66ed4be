#include "base/id.h"

#include "base/codec.h"

namespace pelorin {

std::string NewID(std::string_view prefix) {
  std::string id(prefix);
  id += '_';
  id += HexEncode(RandomBytes(6));
  return id;
}

}  // namespace pelorin
