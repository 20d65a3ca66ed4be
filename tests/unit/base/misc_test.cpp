#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "base/codec.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/id.h"
#include "base/url.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

TEST(Duration, FormatsLikeTheLogsExpect) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {{0s, "0s"}, {1500ms, "1.5s"}, {2min, "2m0s"}, {3723s + 500ms, "1h2m3.5s"},
               {250ms, "250ms"}, {1500us, "1.5ms"}, {999ns, "999ns"}, {-2s, "-2s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

TEST(Duration, SecondsFromOutsideHonourTheLowerBound) {
  const Duration lower = 500ms;
  struct Case {
    double secs;
    Duration want;
  } cases[] = {{0.1, lower}, {2, 2s}, {7.5, 7500ms}, {-1, lower},
               {std::numeric_limits<double>::quiet_NaN(), lower}, {1e300, lower},
               {9.3e9, lower}, {std::numeric_limits<double>::infinity(), lower}};
  for (const auto& c : cases) EXPECT_EQ(SecondsToDuration(c.secs, lower), c.want) << c.secs;
}

TEST(NewID, PrefixAndTwelveHexDigits) {
  std::regex re("trn_[0-9a-f]{12}");
  std::string a = NewID("trn"), b = NewID("trn");
  EXPECT_TRUE(std::regex_match(a, re)) << a;
  EXPECT_NE(a, b);
}

TEST(Codec, Base64AndSha256) {
  EXPECT_EQ(Base64Encode("hello!?"), "aGVsbG8hPw==");
  EXPECT_EQ(Base64Decode("aGVsbG8hPw=="), "hello!?");
  EXPECT_EQ(Base64Decode("aGVs\nbG8="), "hello");
  EXPECT_EQ(Base64Decode("a=GV"), std::nullopt);
  EXPECT_EQ(Base64Decode("abc"), std::nullopt);
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Error, WrapKeepsKindFindableThroughTheChain) {
  Error base = Error::Control(409, "lease lost");
  Error wrapped = Error::Wrap("heartbeat", Error::Wrap("inner", base));
  EXPECT_EQ(wrapped.message(), "heartbeat: inner: lease lost");
  EXPECT_EQ(HTTPStatus(wrapped), 409);
  EXPECT_EQ(HTTPStatus(Error("plain")), 0);
  EXPECT_TRUE(IsHostError(Error::WithCause(ErrorKind::Host, "fatal", base)));
  EXPECT_TRUE(HasErrno(Error::Wrap("x", Error::FromErrno("open", "/p", ENOENT)), ENOENT));
}

TEST(URL, ParsesHostsPortsAndPaths) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* hostname;
    const char* port;
    const char* path;
  } cases[] = {
      {"HTTP://Example.com:8080/a/b?x=1", "http", "Example.com", "8080", "/a/b"},
      {"https://[::1]:9/", "https", "::1", "9", "/"},
      {"http://user:pw@h/p", "http", "h", "", "/p"},
      {"ws://127.0.0.2", "ws", "127.0.0.2", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->path, c.path);
  }
  EXPECT_FALSE(ParseURL("http://h:port/"));
  EXPECT_FALSE(ParseURL("http://h\n/"));
  EXPECT_FALSE(ParseURL(":nope"));
}

TEST(URL, ResolvesReferences) {
  auto base = ParseURL("https://r.example/a/b/manifest.json?q=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"pkg.bin", "https://r.example/a/b/pkg.bin"},
      {"../c/pkg", "https://r.example/a/c/pkg"},
      {"/root", "https://r.example/root"},
      {"//other.example/x", "https://other.example/x"},
      {"http://abs.example/y", "http://abs.example/y"},
      {"?z=2", "https://r.example/a/b/manifest.json?z=2"},
  };
  for (const auto& c : cases) {
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.want) << c.ref;
  }
}

TEST(URL, PathEscapeKeepsIdsInsideOneSegment) {
  const std::pair<const char*, const char*> cases[] = {
      {"cmd_1", "cmd_1"},
      {"../x/y?z#w", "..%2Fx%2Fy%3Fz%23w"},
      {"a b%", "a%20b%25"},
      {"skill,v2;x", "skill%2Cv2%3Bx"},  // parameter separators of a segment
      {"$&+=:@", "$&+=:@"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathEscape(in), want) << in;
}

TEST(URL, RedactReplacesOnlyThePasswordOfTheUserInformation) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@host/x", "https://user:***@host/x"},
      {"http://u:p%40ss:word@10.0.0.2:8080", "http://u:***@10.0.0.2:8080"},
      {"https://:secret@host", "https://:***@host"},
      {"https://user@host/a:b@c", "https://user@host/a:b@c"},  // no password; "@" in the path
      {"https://host/p?u=a:b@c", "https://host/p?u=a:b@c"},
      {"https://u:@host", "https://u:***@host"},
      {"not a url u:p@h", "not a url u:p@h"},
      {"wss://a:b@h/ws?x", "wss://a:***@h/ws?x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

}  // namespace
}  // namespace pelorin
