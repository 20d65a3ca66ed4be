#include "session/line_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/stream_json.h"

namespace pelorin::session {
namespace {

// A source that hands out `data` in pieces of at most `chunk` bytes.
LineReader::Source chunked(std::string data, size_t chunk) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), chunk, pos](char* buf, size_t len) -> Result<size_t> {
    size_t n = std::min({len, chunk, data.size() - *pos});
    data.copy(buf, n, *pos);
    *pos += n;
    return n;
  };
}

struct Outcome {
  std::vector<std::string> lines;
  LineReader::Status last;
};

Outcome readAll(const std::string& data, size_t chunk, size_t initial, size_t max) {
  LineReader r(chunked(data, chunk), initial, max);
  Outcome o;
  std::string_view line;
  while ((o.last = r.Next(line)) == LineReader::Status::Line) o.lines.emplace_back(line);
  return o;
}

TEST(LineReader, SplitsLines) {
  using S = LineReader::Status;
  struct Case {
    const char* name;
    std::string data;
    size_t max;
    std::vector<std::string> lines;
    S last;
  } cases[] = {
      {"plain", "a\nbb\n\nccc\n", 10, {"a", "bb", "", "ccc"}, S::End},
      {"crlf and a last line without newline", "a\r\nb\r\r\nc\r", 10, {"a", "b\r", "c"}, S::End},
      {"line of exactly the limit", std::string(10, 'x') + "\r\nnext\n", 10,
       {std::string(10, 'x'), "next"}, S::End},
      {"last line of exactly the limit", std::string(10, 'x'), 10, {std::string(10, 'x')}, S::End},
      {"one byte over the limit stops the reader", "ok\n" + std::string(11, 'x') + "\nlater\n", 10,
       {"ok"}, S::TooLong},
      {"over the limit without any newline", "ok\n" + std::string(100, 'x'), 10, {"ok"}, S::TooLong},
      {"empty stream", "", 10, {}, S::End},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {1, 3, 64}) {
      auto o = readAll(c.data, chunk, 4, c.max);
      EXPECT_EQ(o.lines, c.lines) << c.name << " chunk=" << chunk;
      EXPECT_EQ(o.last, c.last) << c.name << " chunk=" << chunk;
    }
  }
}

TEST(LineReader, SourceErrorStopsTheReader) {
  int calls = 0;
  LineReader r(
      [&](char* buf, size_t) -> Result<size_t> {
        if (calls++ == 0) {
          buf[0] = 'a';
          buf[1] = '\n';
          return size_t{2};
        }
        return Fail("read |0: input/output error");
      },
      16, 100);
  std::string_view line;
  ASSERT_EQ(r.Next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "a");
  EXPECT_EQ(r.Next(line), LineReader::Status::Failed);
  EXPECT_EQ(r.error().message(), "read |0: input/output error");
  EXPECT_EQ(r.Next(line), LineReader::Status::End);
}

TEST(DecodeLine, Kinds) {
  struct Case {
    std::string line;
    LineKind kind;
  } cases[] = {
      {"  \t ", LineKind::Blank},
      {"  {\"type\":\"progress\"}  ", LineKind::Event},
      {"[1,2]", LineKind::NotJson},
      {"42", LineKind::NotJson},
      {"{\"type\":", LineKind::NotJson},
      {"{\"a\":1} trailing", LineKind::NotJson},
      {"{\"t\":\"\xff\xfe\"}", LineKind::Event},
      {std::string(20000, '{'), LineKind::NotJson},
  };
  for (const auto& c : cases) {
    json::Json ev;
    EXPECT_EQ(decodeLine(c.line, ev), c.kind) << c.line.substr(0, 40);
  }
  json::Json ev;
  ASSERT_EQ(decodeLine("{\"t\":\"a\xffz\"}", ev), LineKind::Event);
  EXPECT_EQ(ev["t"], "a\xEF\xBF\xBDz");
}

// The room a long line needed goes back once short lines follow, and the
// lines stay whole across every change of room.
TEST(LineReader, GivesBackTheRoomOfALongLine) {
  std::string data;
  std::vector<std::string> want;
  for (int round = 0; round < 3; ++round) {
    want.push_back(std::string(100000 + round, 'a' + round));
    for (int i = 0; i < 1000; ++i) want.push_back("short " + std::to_string(round) + " " + std::to_string(i));
  }
  for (const auto& l : want) data += l + "\n";
  LineReader r(chunked(data, 1000), 256, 1u << 20);
  std::vector<std::string> got;
  std::vector<size_t> rooms;  // the room at the end of each round
  std::string_view line;
  while (r.Next(line) == LineReader::Status::Line) {
    got.emplace_back(line);
    if (line.starts_with("short") && line.ends_with(" 999")) rooms.push_back(r.capacity());
    if (line.size() >= 100000) {
      EXPECT_GE(r.capacity(), line.size());
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(rooms, (std::vector<size_t>{256, 256, 256}));
}

// Once the stream goes quiet with nothing buffered (a turn's events are all
// read), a long line's room goes back at once; while lines keep coming it stays.
TEST(LineReader, QuietStreamGivesBackTheRoomAtOnce) {
  for (bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "quiet" : "busy");
    const std::string data = std::string(100000, 'a') + "\nshort\n" + std::string(50000, 'b') + "\ntail\n";
    auto pos = std::make_shared<size_t>(0);
    // Whole lines per read, as a writer that writes a line at a time.
    LineReader::Source lines = [&data, pos](char* buf, size_t len) -> Result<size_t> {
      size_t nl = data.find('\n', *pos);
      size_t n = std::min(len, (nl == std::string::npos ? data.size() : nl + 1) - *pos);
      data.copy(buf, n, *pos);
      *pos += n;
      return n;
    };
    LineReader r(lines, 256, 1u << 20, [quiet] { return quiet; });
    std::vector<std::pair<std::string, size_t>> got;  // each line's start and the room after it
    std::string_view line;
    while (r.Next(line) == LineReader::Status::Line) got.emplace_back(line.substr(0, 5), r.capacity());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].first, "aaaaa");
    EXPECT_GE(got[0].second, 100000u);
    EXPECT_EQ(got[1].first, "short");
    EXPECT_EQ(got[2].first, "bbbbb");
    EXPECT_EQ(got[3].first, "tail");
    if (quiet) {
      EXPECT_EQ(got[1].second, 256u);
      EXPECT_EQ(got[3].second, 256u);
    } else {
      EXPECT_GE(got[1].second, 100000u) << "not copied into a new room for each line";
      EXPECT_GE(got[3].second, 100000u);
    }
  }
}

// A long line's buffer can be taken with the line in it: the line stays where
// it is, and the reader goes on in a room of its first size (or what the
// bytes it had read past the line need), wherever the reads cut the stream.
TEST(LineReader, TakenBufferKeepsItsLineAndTheReaderGoesOn) {
  std::vector<std::string> want = {std::string(200000, 'a'), "s1", "s2", std::string(150000, 'b'), "s3",
                                   std::string(300, 'c'), std::string(90000, 'd')};
  std::string data;
  for (const auto& l : want) data += l + "\n";
  data.pop_back();  // the last line ends the stream
  for (size_t chunk : {size_t{1000}, size_t{70000}, data.size()}) {
    SCOPED_TRACE(chunk);
    LineReader r(chunked(data, chunk), 256, 1u << 20);
    std::vector<std::string> got;
    std::vector<std::unique_ptr<char[]>> taken;
    std::vector<std::string_view> kept;  // lines left in the buffers taken
    std::string_view line;
    while (r.Next(line) == LineReader::Status::Line) {
      got.emplace_back(line);
      if (line.size() < 50000) continue;
      taken.push_back(r.TakeBuffer());
      kept.push_back(line);
      // Room for what one read brought past the line, at most.
      EXPECT_LE(r.capacity(), std::max<size_t>(256, 2 * chunk));
    }
    EXPECT_EQ(got, want);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], want[0]);
    EXPECT_EQ(kept[1], want[3]);
    EXPECT_EQ(kept[2], want[6]);
  }
}

}  // namespace
}  // namespace pelorin::session
