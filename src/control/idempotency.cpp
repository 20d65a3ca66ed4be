#include "control/idempotency.h"

namespace pelorin::control {
namespace {

// Letters, digits and "-._~" stay; every other byte becomes %XX, so ":"
// inside an id cannot be mistaken for a separator.
void appendEscaped(std::string& out, std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : id) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string idempotencyKey(std::string_view kind, std::string_view id) {
  if (id.empty()) return "";
  std::string out(kind);
  out += ':';
  appendEscaped(out, id);
  return out;
}

std::string idempotencyKey(std::string_view kind, std::string_view id, std::string_view run) {
  std::string out = idempotencyKey(kind, id);
  if (out.empty() || run.empty()) return out;
  out += ':';
  appendEscaped(out, run);
  return out;
}

std::string eventKey(std::string_view stream, uint64_t sequence) {
  std::string out = idempotencyKey(kKeyEvent, stream);
  if (out.empty()) return out;
  out += ':';
  out += std::to_string(sequence);
  return out;
}

}  // namespace pelorin::control
