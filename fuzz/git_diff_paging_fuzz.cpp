// The diff paging algorithm on arbitrary bytes: text comes back whole, split
// into pages within the byte and line limits and never inside a character;
// anything else is reported as binary.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.h"
#include "git/diff_snapshot.h"

namespace git = pelorin::git;

namespace {

class Source : public git::ByteSource {
 public:
  Source(std::string_view s, size_t piece) : s_(s), piece_(piece) {}
  pelorin::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, piece_, s_.size() - pos_});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view s_;
  size_t piece_;
  size_t pos_ = 0;
};

// Small inputs do not reach the page limits; repeat the input to get there.
std::string Expand(std::string_view in, unsigned times) {
  std::string s;
  for (unsigned i = 0; i < times; ++i) s += in;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool new_file = data[0] & 1;
  const unsigned times = 1 + (data[0] >> 1) * 40;  // up to ~5000 copies
  const size_t piece = 1 + data[1] * 997;
  std::string input = Expand(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2),
                             times);
  git::gitDiffSnapshot snap;
  snap.id = "ID";
  Source src(input, piece);
  auto first = snap.capture(pelorin::Context::Background(), src, new_file);
  if (!first) __builtin_trap();
  if (first->binary) {
    if (!first->patch.empty() || !first->next_cursor.empty()) __builtin_trap();
    return 0;
  }
  std::string joined = first->patch;
  std::string cursor = first->next_cursor;
  for (size_t n = 1; !cursor.empty(); ++n) {
    auto p = snap.page(n);
    if (!p) __builtin_trap();
    joined += p->patch;
    cursor = p->next_cursor;
    if (p->patch.size() > git::kDiffPageBytes) __builtin_trap();
    if (static_cast<size_t>(std::count(p->patch.begin(), p->patch.end(), '\n')) >
        git::kDiffPageLines) {
      __builtin_trap();
    }
    if (!pelorin::text::ValidUTF8(p->patch)) __builtin_trap();
  }
  if (first->patch.size() > git::kDiffPageBytes) __builtin_trap();
  if (!new_file) {
    if (joined != input) __builtin_trap();
  } else if (input.empty()) {
    if (joined != "新建空文件") __builtin_trap();
  } else {
    std::string body;
    size_t lines = 0;
    for (size_t pos = 0; pos < input.size();) {
      size_t nl = input.find('\n', pos);
      size_t end = nl == std::string::npos ? input.size() : nl + 1;
      body += "+" + input.substr(pos, end - pos);
      ++lines;
      pos = end;
    }
    if (input.back() != '\n') body += "\n\\ No newline at end of file\n";
    if (joined != "@@ -0,0 +1," + std::to_string(lines) + " @@\n" + body) __builtin_trap();
  }
  return 0;
}
