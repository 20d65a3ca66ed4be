#include "control/idempotency.h"

#include <gtest/gtest.h>

#include <set>

namespace pelorin::control {
namespace {

TEST(IdempotencyKey, NamesTheOperation) {
  const std::pair<std::string, std::string> cases[] = {
      {idempotencyKey(kKeyTurnStart, "dlv_1"), "turn-start:dlv_1"},
      {idempotencyKey(kKeyReply, "dlv_1"), "reply:dlv_1"},
      {idempotencyKey(kKeyErrorReply, "dlv_1"), "error-reply:dlv_1"},
      {idempotencyKey(kKeyUsage, "dlv_1"), "usage:dlv_1"},
      {idempotencyKey(kKeyDone, "dlv_1"), "inbox-done:dlv_1"},
      {idempotencyKey(kKeyTurnFinish, "trn_0123456789ab"), "turn-finish:trn_0123456789ab"},
      {idempotencyKey(kKeyCommandAck, "cmd 1/ä"), "command-ack:cmd%201%2F%C3%A4"},
      // Line breaks in an id cannot break the header.
      {idempotencyKey(kKeyDone, "a\r\nX: y"), "inbox-done:a%0D%0AX%3A%20y"},
      {eventKey("trn_1", 7), "event:trn_1:7"},
      {idempotencyKey(kKeyTurnStart, "dlv_1", "run_1"), "turn-start:dlv_1:run_1"},
      {idempotencyKey(kKeyTurnStart, "dlv_1", ""), "turn-start:dlv_1"},
      {idempotencyKey(kKeyTurnStart, "", "run_1"), ""},
      // Without an id there is no key rather than one that others would share.
      {idempotencyKey(kKeyReply, ""), ""},
      {eventKey("", 1), ""},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Ids holding the separator cannot make two operations share a key.
TEST(IdempotencyKey, DifferentOperationsNeverShareOne) {
  std::set<std::string> keys;
  const char* ids[] = {"a", "a:1", "a%3A1", "1", "a:1:2"};
  size_t n = 0;
  for (const char* id : ids) {
    for (const char* kind : {kKeyTurnStart, kKeyReply, kKeyErrorReply, kKeyUsage, kKeyDone,
                             kKeyTurnFinish, kKeyCommandAck}) {
      keys.insert(idempotencyKey(kind, id));
      ++n;
    }
    for (uint64_t seq : {1, 2, 12}) {
      keys.insert(eventKey(id, seq));
      ++n;
    }
    for (const char* run : {"1", "a:1", "2"}) {
      keys.insert(idempotencyKey(kKeyTurnStart, id, run));
      ++n;
    }
  }
  EXPECT_EQ(keys.size(), n);
}

}  // namespace
}  // namespace pelorin::control
