// Text messages of the workspace channel: decoding never crashes, and what
// decodes survives re-encoding unchanged; paths in it go through the lexical
// resolution, which always yields a clean workspace path or a refusal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "workspace/workspace_path.h"
#include "workspace/workspace_proto.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = workspaceproto::DecodeRequest(text);
  if (!req) return 0;
  // Re-encoding keeps every field; strings that are not valid UTF-8 come back
  // with U+FFFD in their place, so they are compared only when valid.
  auto again = workspaceproto::DecodeRequest(workspaceproto::EncodeRequest(*req));
  if (!again) std::abort();
  const std::string* fields[][2] = {
      {&req->type, &again->type},     {&req->id, &again->id},
      {&req->path, &again->path},     {&req->watch_path, &again->watch_path},
      {&req->original_path, &again->original_path}, {&req->mode, &again->mode},
      {&req->cursor, &again->cursor}, {&req->repo, &again->repo},
      {&req->commit, &again->commit}, {&req->query, &again->query},
  };
  for (auto& f : fields) {
    if (text::ValidUTF8(*f[0]) && *f[0] != *f[1]) std::abort();
  }
  if (again->recursive != req->recursive) std::abort();
  auto r = workspace::resolveLexical("/ws", req->path);
  if (r) {
    const std::string& ws = r->ws;
    if (ws.empty() || ws[0] != '/' || (ws.size() > 1 && ws.back() == '/') ||
        ws.find("//") != std::string::npos || ws.find("/../") != std::string::npos ||
        workspace::cleanPath(ws) != ws || r->os.rfind("/ws", 0) != 0) {
      std::abort();
    }
  }
  return 0;
}
