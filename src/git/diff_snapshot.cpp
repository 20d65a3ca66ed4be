#include "git/diff_snapshot.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/codec.h"
#include "base/id.h"
#include "base/text.h"
#include "git/diff_spool.h"
#include "platform/fs.h"
#include "workspace/workspace_error.h"
#include "workspace/workspace_fs.h"

namespace pelorin::git {
namespace {

constexpr std::string_view kNoNewline = "\n\\ No newline at end of file\n";
static_assert(kNoNewline.size() == 29);

bool RuneStart(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

std::string Base32(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

// Text that the diff pages may hold: valid UTF-8 without NUL bytes.
bool PrintableText(std::string_view s) {
  if (std::memchr(s.data(), '\0', s.size()) != nullptr) return false;
  size_t i = 0;
  // ASCII runs are the common case; check eight bytes at a time.
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t end = std::min(s.size(), i + 4);
    size_t len = 0;
    // Validate one multi-byte character.
    auto r = text::DecodeRune(s.substr(0, end), i);
    if (r.first == text::kReplacement && r.second == 1) return false;
    len = r.second;
    i += len;
  }
  return true;
}

}  // namespace

std::string NewSnapshotID() { return Base32(RandomBytes(16)); }

bool DiffSpoolBudget::Take(int64_t n) {
  int64_t cur = used_.load();
  do {
    if (cur + n > limit_) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n));
  return true;
}

Status gitDiffSnapshot::savePage(size_t bytes) {
  const auto n = static_cast<int64_t>(bytes);
  if (offsets_.back() + n > spool_limit) return Fail(Error::Workspace("io_error", kDiffTooLarge));
  if (budget) {
    while (!budget->Take(n)) {
      if (!make_room || !make_room()) return Fail(Error::Workspace("io_error", kDiffTooLarge));
    }
    taken_ += n;
  }
  if (!file_) {
    std::string dir = spool_dir.empty() ? std::filesystem::temp_directory_path().string()
                                        : spool_dir;
    auto spool = CreateSpoolFile(dir, kDiffSpoolPrefix);
    if (!spool) return Fail(Error::Workspace("io_error", "无法创建差异快照，请检查临时目录"));
    file_ = std::move(spool->fd);
    file_path_ = std::move(spool->path);
    remove_on_close_ = spool->removeOnClose;
    offsets_ = {0};
  }
  offsets_.push_back(offsets_.back() + n);
  return Ok();
}

Result<GitDiff> gitDiffSnapshot::page(size_t n) const {
  auto fail = [] { return Error::Workspace("io_error", "读取差异快照失败，请重试"); };
  if (!file_ || n + 1 >= offsets_.size()) return Fail(fail());
  GitDiff d;
  const size_t want = static_cast<size_t>(offsets_[n + 1] - offsets_[n]);
  const std::string_view front = n == 0 ? std::string_view(header) : std::string_view();
  // The page is read straight behind its header, into memory not filled first.
  bool read_ok = true;
  d.patch.resize_and_overwrite(front.size() + want, [&](char* buf, size_t size) {
    if (!front.empty()) std::memcpy(buf, front.data(), front.size());
    size_t got = 0;
    while (got < want) {
      auto r = ReadSpoolAt(file_.get(), buf + front.size() + got, want - got,
                           offsets_[n] + static_cast<int64_t>(got));
      if (!r || *r == 0) {
        read_ok = false;
        return size_t{0};
      }
      got += *r;
    }
    return size;
  });
  if (!read_ok) return Fail(fail());
  if (n + 2 < offsets_.size()) d.next_cursor = id + ":" + std::to_string(n + 1);
  return d;
}

void gitDiffSnapshot::close() {
  if (file_) {
    file_.Reset();
    if (remove_on_close_) RemoveSpoolFile(file_path_);
  }
  remove_on_close_ = false;
  if (budget && taken_ > 0) budget->Give(taken_);
  taken_ = 0;
}

Result<GitDiff> gitDiffSnapshot::capture(const Context& ctx, ByteSource& input, bool new_file) {
  // The bytes of the pages in their order, not yet in the spool file. Until
  // the first page ends that is page 0 (a one-page diff is never spooled);
  // then the buffer goes to the file whenever it is full, so the file is
  // written in whole blocks of its size at offsets that are multiples of
  // it. The kernel keeps such writes in large pieces: on ext4 they took
  // half the time of page-sized writes, and closing the file a quarter.
  std::string spoolbuf;
  spoolbuf.reserve(kDiffPageBytes);
  size_t page_len = 0;              // the current page's bytes, the last ones given
  size_t limit = new_file ? kDiffNewFileFirstPageBytes : kDiffPageBytes;
  size_t lines = new_file ? 1 : 0;  // D: page 0 of a new file also holds the header line
  uint64_t file_lines = 0;          // J
  bool mid_line = false;
  auto write_out = [&]() -> Status {
    if (auto st = platform::WriteAll(file_.get(), spoolbuf); !st) {
      return Fail(Error::Workspace("io_error", "写入差异快照失败，请检查临时目录可用空间"));
    }
    spoolbuf.clear();
    return Ok();
  };
  auto append = [&](std::string_view bytes) -> Status {
    page_len += bytes.size();
    if (!file_) {
      spoolbuf.append(bytes);  // page 0: at most a page
      return Ok();
    }
    while (!bytes.empty()) {
      if (spoolbuf.size() == kDiffPageBytes) {
        if (auto st = write_out(); !st) return st;
      }
      size_t take = std::min(bytes.size(), kDiffPageBytes - spoolbuf.size());
      spoolbuf.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
    return Ok();
  };
  auto flush = [&]() -> Status {
    if (auto st = savePage(page_len); !st) return st;
    page_len = 0;
    lines = 0;
    limit = kDiffPageBytes;
    return Ok();
  };
  GitDiff binary;
  binary.binary = true;

  std::string window(kDiffWindowBytes, '\0');
  size_t have = 0;
  bool eof = false;
  for (;;) {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    while (!eof && have < kDiffWindowBytes) {
      auto got = input.Read(window.data() + have, kDiffWindowBytes - have);
      if (!got) {
        if (IsCanceled(got.error())) return Fail(got.error());
        return Fail(workspace::workspaceIOError(got.error()));
      }
      if (*got == 0) eof = true;
      have += *got;
    }
    if (have == 0) break;

    size_t chunk = have;
    if (have == kDiffWindowBytes) {
      std::string_view head(window.data(), kDiffPageBytes);
      size_t nl = head.rfind('\n');
      if (nl != std::string_view::npos) {
        chunk = nl + 1;
      } else {
        chunk = kDiffPageBytes - 4;
        for (size_t p = kDiffPageBytes; p >= kDiffPageBytes - 3; --p) {
          if (RuneStart(window[p])) {
            chunk = p;
            break;
          }
        }
      }
    }
    std::string_view text(window.data(), chunk);
    if (!PrintableText(text)) return binary;

    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
      std::string_view line = text.substr(pos, end - pos);
      pos = end;
      if (!new_file && !mid_line && line.size() >= 13 && line.substr(0, 13) == "Binary files ") {
        return binary;
      }
      const bool plus = new_file && !mid_line;
      if (lines == kDiffPageLines ||
          (!mid_line && page_len != 0 && limit < page_len + line.size() + (plus ? 1 : 0))) {
        if (auto st = flush(); !st) return Fail(st.error());
      }
      if (plus) {
        if (auto st = append("+"); !st) return Fail(st.error());
        ++file_lines;
      }
      std::string_view rest = line;
      for (;;) {
        if (page_len + rest.size() <= limit) {
          if (auto st = append(rest); !st) return Fail(st.error());
          if (!rest.empty() && rest.back() == '\n') {
            ++lines;
            mid_line = false;
          } else {
            mid_line = true;
          }
          break;
        }
        size_t room = limit - page_len;
        size_t cut = 0;
        for (size_t p = room; p >= 1; --p) {
          if (RuneStart(rest[p])) {
            cut = p;
            break;
          }
        }
        if (auto st = append(rest.substr(0, cut)); !st) return Fail(st.error());
        if (auto st = flush(); !st) return Fail(st.error());
        rest.remove_prefix(cut);
      }
    }
    std::memmove(window.data(), window.data() + chunk, have - chunk);
    have -= chunk;
  }

  if (new_file) {
    if (file_lines == 0) {
      GitDiff empty;
      empty.patch = "新建空文件";
      return empty;
    }
    header = "@@ -0,0 +1," + std::to_string(file_lines) + " @@\n";
    if (mid_line) {
      if (limit < page_len + kNoNewline.size() || lines + 2 > kDiffPageLines) {
        if (auto st = flush(); !st) return Fail(st.error());
      }
      if (auto st = append(kNoNewline); !st) return Fail(st.error());
    }
  }
  if (file_) {
    if (auto st = flush(); !st) return Fail(st.error());
    if (auto st = write_out(); !st) return Fail(st.error());
    return page(0);
  }
  GitDiff d;
  d.patch = header + spoolbuf;
  return d;
}

}  // namespace pelorin::git
