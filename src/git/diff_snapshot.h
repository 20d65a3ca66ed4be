#pragma once
// One captured diff: its pages spooled to a temporary file that is unlinked
// as soon as it is created, the page boundaries, and the paging algorithm
// that cuts a diff (or a new file's content) into pages of at most 256 KiB
// and 1000 lines without splitting a line where it can be helped, nor ever a
// UTF-8 character. A snapshot being captured belongs to its request's task;
// once retained it is only touched under the snapshot store's lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/unique_fd.h"
#include "workspace/workspace_active.h"
#include "git/records.h"

namespace pelorin::git {

inline constexpr size_t kDiffPageBytes = 262144;
inline constexpr size_t kDiffNewFileFirstPageBytes = 262110;
inline constexpr size_t kDiffPageLines = 1000;
inline constexpr size_t kDiffWindowBytes = 262145;
inline constexpr const char* kDiffSpoolPrefix = ".pelorin-upload-diff-";
// The spool is bounded: the pages of one snapshot, and the spool of all the
// snapshots of one channel (retained or being captured). A diff beyond them
// is answered "io_error" / kDiffTooLarge; a web page never shows that much.
inline constexpr int64_t kDiffSpoolSnapshotBytes = int64_t{64} << 20;  // 256 pages
inline constexpr int64_t kDiffSpoolChannelBytes = int64_t{256} << 20;
inline constexpr const char* kDiffTooLarge = "Git 差异过大，无法显示";

// The spool bytes that one channel's snapshots hold. Thread-safe.
class DiffSpoolBudget {
 public:
  explicit DiffSpoolBudget(int64_t limit = kDiffSpoolChannelBytes) : limit_(limit) {}
  // False, taking nothing, when `n` more would pass the limit.
  bool Take(int64_t n);
  void Give(int64_t n) { used_.fetch_sub(n); }
  int64_t Used() const { return used_.load(); }

 private:
  const int64_t limit_;
  std::atomic<int64_t> used_{0};
};

// A stream of bytes that capture reads from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `n` bytes; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class gitDiffSnapshot : public workspace::workspaceRetained {
 public:
  gitDiffSnapshot() = default;
  gitDiffSnapshot(const gitDiffSnapshot&) = delete;
  gitDiffSnapshot& operator=(const gitDiffSnapshot&) = delete;
  ~gitDiffSnapshot() override { close(); }

  std::string id;
  std::string path;
  std::string original;
  std::string mode;
  std::string repo;
  std::string commit;
  std::string revision;
  std::string header;              // put in front of page 0
  std::string spool_dir;           // empty: the system's temporary directory
  Clock::time_point last_read{};
  int64_t spool_limit = kDiffSpoolSnapshotBytes;
  // The channel's spool; none: only `spool_limit` bounds this snapshot.
  std::shared_ptr<DiffSpoolBudget> budget;
  // Called while the budget is short, during the capture only: frees spool
  // of other snapshots; false when there is none left to free.
  std::function<bool()> make_room;

  // Pages `input`; with `new_file` the input is a file's content, shown as
  // an all-added hunk.
  Result<GitDiff> capture(const Context& ctx, ByteSource& input, bool new_file);
  // Ends a page of `n` bytes, the last `n` given to capture's spool buffer:
  // the bounds and the channel's budget, the spool file on the first call,
  // the page's boundary.
  Status savePage(size_t n);
  Result<GitDiff> page(size_t n) const;
  size_t pageCount() const { return offsets_.size() - 1; }
  // Closes the spool file; the snapshot can no longer be read.
  void close() override;

 private:
  platform::UniqueFd file_;
  bool remove_on_close_ = false;
  std::string file_path_;
  std::vector<int64_t> offsets_{0};
  int64_t taken_ = 0;  // bytes taken from `budget`, given back at close
};

// A fresh snapshot id: 26 characters of the base-32 alphabet (128 random bits).
std::string NewSnapshotID();

}  // namespace pelorin::git
