// The executable's read-only segments, from its program headers, released
// with MADV_DONTNEED: on a private file mapping that is never written this
// only drops the page-table entries, and the next access maps the same page
// of the file cache again. A page written since the mapping (a debugger's
// breakpoint, an uprobe) is a private copy that the call would discard, so
// /proc/self/pagemap is read first and such pages are kept.

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/image.h"
#include "platform/unique_fd.h"

namespace pelorin::platform {
namespace {

struct Span {
  uintptr_t lo, hi;
};

// The non-writable loaded segments of the program itself, whole pages only.
std::vector<Span> readOnlySegments() {
  std::vector<Span> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* spans = static_cast<std::vector<Span>*>(data);
        const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          const uintptr_t lo = (start + page - 1) / page * page;
          const uintptr_t hi = (start + ph.p_filesz) / page * page;
          if (lo < hi) spans->push_back({lo, hi});
        }
        return 1;  // the first object listed is the program
      },
      &out);
  return out;
}

// pagemap entry bits: present, swapped, file page or shared anonymous.
constexpr uint64_t kPresent = uint64_t{1} << 63;
constexpr uint64_t kSwapped = uint64_t{1} << 62;
constexpr uint64_t kFilePage = uint64_t{1} << 61;

bool privateCopy(uint64_t entry) {
  return (entry & kSwapped) != 0 || ((entry & kPresent) != 0 && (entry & kFilePage) == 0);
}

}  // namespace

Result<size_t> ReleaseImagePages() {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  UniqueFd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (!pagemap) return Fail(Error::FromErrno("open", "/proc/self/pagemap", errno));
  std::vector<uint64_t> entries;
  size_t released = 0;
  for (const Span& s : readOnlySegments()) {
    const size_t n = (s.hi - s.lo) / page;
    entries.resize(n);
    const size_t want = n * sizeof(uint64_t);
    const ssize_t got = ::pread(pagemap.get(), entries.data(), want,
                                static_cast<off_t>(s.lo / page * sizeof(uint64_t)));
    if (got != static_cast<ssize_t>(want)) {
      return Fail(Error::FromErrno("read", "/proc/self/pagemap", got < 0 ? errno : EIO));
    }
    // Each run of pages between private copies goes in one call.
    size_t i = 0;
    while (i < n) {
      if (privateCopy(entries[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      for (; j < n && !privateCopy(entries[j]); ++j) {
        if ((entries[j] & kPresent) != 0) ++released;
      }
      if (::madvise(reinterpret_cast<void*>(s.lo + i * page), (j - i) * page, MADV_DONTNEED) != 0) {
        return Fail(Error::FromErrno("madvise", errno));
      }
      i = j;
    }
  }
  return released;
}

}  // namespace pelorin::platform
