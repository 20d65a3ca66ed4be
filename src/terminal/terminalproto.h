#pragma once
// The binary frame of the terminal channel, used in both directions: a 2-byte
// big-endian length n (1..65535), n bytes of session id, then the raw
// terminal bytes. One frame is one WebSocket binary message.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorin::terminal::terminalproto {

inline constexpr size_t kMaxSessionIDBytes = 65535;
inline constexpr size_t kHeaderBytes = 2;

struct Frame {
  std::string_view sessionID;  // views into the decoded message
  std::string_view payload;
};

// Fails when the session id is empty or longer than kMaxSessionIDBytes.
Result<std::string> Encode(std::string_view sessionID, std::string_view payload);

// Writes the header and session id into out[0, kHeaderBytes + sessionID.size())
// so a caller can read the payload straight behind it. The id must be valid
// (1..kMaxSessionIDBytes bytes) and `out` large enough.
size_t WriteHeader(char* out, std::string_view sessionID);

// Empty for a message shorter than 2 bytes, a length field of 0, or one that
// exceeds the bytes that follow. The views point into `message`.
std::optional<Frame> Decode(std::string_view message);

}  // namespace pelorin::terminal::terminalproto
