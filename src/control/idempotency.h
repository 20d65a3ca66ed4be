#pragma once
// Idempotency keys of the state-changing calls: the value of the
// Idempotency-Key header names the logical operation (what it does, to
// which delivery, turn or command), so that a caller's retry after an error
// carries the same key and a control plane that knows the header answers it
// with the first answer instead of acting twice. Two different operations
// never share a key: the kind comes first, then each id escaped so that no
// id can run into the next part.

#include <cstdint>
#include <string>
#include <string_view>

namespace pelorin::control {

inline constexpr char kIdempotencyHeader[] = "Idempotency-Key";

// Operation kinds.
inline constexpr char kKeyTurnStart[] = "turn-start";    // per delivery and run
inline constexpr char kKeyReply[] = "reply";             // per delivery and run
inline constexpr char kKeyErrorReply[] = "error-reply";  // per delivery and run
inline constexpr char kKeyUsage[] = "usage";             // per delivery and run
inline constexpr char kKeyDone[] = "inbox-done";         // per delivery (and run)
inline constexpr char kKeyTurnFinish[] = "turn-finish";  // per turn and run
inline constexpr char kKeyEvent[] = "event";             // per turn and sequence
inline constexpr char kKeyCommandAck[] = "command-ack";  // per command

// "<kind>:<id escaped>"; empty when the id is empty (no key rather than one
// that several operations would share).
std::string idempotencyKey(std::string_view kind, std::string_view id);
// "<kind>:<id escaped>:<run escaped>" for an operation done once per run of
// the same id; the two-part form when `run` is empty.
std::string idempotencyKey(std::string_view kind, std::string_view id, std::string_view run);

// "event:<stream escaped>:<sequence>": the stream is the turn id, or an id of
// the poster's own for events outside any turn. Empty for an empty stream.
std::string eventKey(std::string_view stream, uint64_t sequence);

}  // namespace pelorin::control
