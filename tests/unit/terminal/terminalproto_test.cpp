#include "terminal/terminalproto.h"

#include <gtest/gtest.h>

namespace pelorin::terminal::terminalproto {
namespace {

using namespace std::string_literals;

TEST(TerminalFrame, EncodeThenDecodeGivesBackIdAndPayload) {
  struct Case {
    std::string id, payload;
  } cases[] = {
      {"s", ""},
      {"s1", "ls -la\r"},
      {"会话-7", "\x00\xff\x1b[0m"s},
      {std::string(255, 'a'), "x"},  // length needs the low byte only
      {std::string(256, 'b'), "y"},  // and here the high byte
      {std::string(kMaxSessionIDBytes, 'c'), std::string(70000, 'z')},
  };
  for (const auto& c : cases) {
    auto frame = Encode(c.id, c.payload);
    ASSERT_TRUE(frame) << c.id.size();
    EXPECT_EQ(frame->size(), 2 + c.id.size() + c.payload.size());
    EXPECT_EQ(static_cast<unsigned char>((*frame)[0]), c.id.size() >> 8);
    EXPECT_EQ(static_cast<unsigned char>((*frame)[1]), c.id.size() & 0xFF);
    auto got = Decode(*frame);
    ASSERT_TRUE(got) << c.id.size();
    EXPECT_EQ(got->sessionID, c.id);
    EXPECT_EQ(got->payload, c.payload);
  }
}

TEST(TerminalFrame, EncodeRefusesEmptyAndOverlongIds) {
  EXPECT_FALSE(Encode("", "x"));
  EXPECT_FALSE(Encode(std::string(kMaxSessionIDBytes + 1, 'a'), "x"));
}

TEST(TerminalFrame, DecodeRejectsShortAndInconsistentMessages) {
  const std::string cases[] = {
      ""s,
      "\x00"s,
      "\x00\x00"s,            // length 0
      "\x00\x00payload"s,     // length 0 with a payload
      "\x00\x03"s "ab",       // length beyond the message
      "\x01\x00"s "abc",      // 256 claimed, 3 present
  };
  for (const auto& c : cases) EXPECT_FALSE(Decode(c)) << testing::PrintToString(c);
  // Exactly the id and no payload is a valid frame.
  const std::string idOnly = "\x00\x02"s "ab";  // the views point into it
  auto ok = Decode(idOnly);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sessionID, "ab");
  EXPECT_EQ(ok->payload, "");
}

}  // namespace
}  // namespace pelorin::terminal::terminalproto
