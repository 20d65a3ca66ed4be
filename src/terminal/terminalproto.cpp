#include "terminal/terminalproto.h"

#include <cstring>

namespace pelorin::terminal::terminalproto {

size_t WriteHeader(char* out, std::string_view sessionID) {
  out[0] = static_cast<char>((sessionID.size() >> 8) & 0xFF);
  out[1] = static_cast<char>(sessionID.size() & 0xFF);
  std::memcpy(out + kHeaderBytes, sessionID.data(), sessionID.size());
  return kHeaderBytes + sessionID.size();
}

Result<std::string> Encode(std::string_view sessionID, std::string_view payload) {
  if (sessionID.empty()) return Fail("terminal frame: empty session id");
  if (sessionID.size() > kMaxSessionIDBytes) return Fail("terminal frame: session id too long");
  std::string out(kHeaderBytes + sessionID.size() + payload.size(), '\0');
  size_t at = WriteHeader(out.data(), sessionID);
  if (!payload.empty()) std::memcpy(out.data() + at, payload.data(), payload.size());
  return out;
}

std::optional<Frame> Decode(std::string_view message) {
  if (message.size() < kHeaderBytes) return std::nullopt;
  size_t n = (static_cast<size_t>(static_cast<unsigned char>(message[0])) << 8) |
             static_cast<unsigned char>(message[1]);
  if (n == 0 || n > message.size() - kHeaderBytes) return std::nullopt;
  return Frame{message.substr(kHeaderBytes, n), message.substr(kHeaderBytes + n)};
}

}  // namespace pelorin::terminal::terminalproto
