// Binary messages of the workspace channel: Decode never reads outside the
// message, and what decodes re-encodes to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "workspace/workspace_proto.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto f = workspaceproto::Decode(msg);
  if (!f) return 0;
  if (f->id.empty() || f->id.size() + f->payload.size() + 2 != msg.size()) std::abort();
  auto back = workspaceproto::Encode(f->id, f->payload);
  if (!back || *back != msg) std::abort();
  return 0;
}
