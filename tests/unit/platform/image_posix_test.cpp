#include "platform/image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/unique_fd.h"

namespace pelorin::platform {
namespace {

constexpr size_t kImagePage = 4096;

// Constant data of the test executable, four pages of it, each page starting
// with its own number. Read through a volatile pointer, so that every read
// is a load from the executable's mapped pages.
struct alignas(kImagePage) ImageProbeTable {
  unsigned char bytes[4 * kImagePage];
};
constexpr ImageProbeTable MakeImageProbeTable() {
  ImageProbeTable t{};
  for (size_t i = 0; i < 4; ++i) t.bytes[i * kImagePage] = static_cast<unsigned char>(i + 1);
  return t;
}
const ImageProbeTable kImageProbe = MakeImageProbeTable();
const unsigned char* const kImageProbeTable = kImageProbe.bytes;

unsigned char ImageProbeRead(size_t page) {
  return static_cast<const volatile unsigned char*>(kImageProbeTable)[page * kImagePage];
}

// Whether this process maps a page, as the kernel records it. Opened before
// the release: after it, a touch of any constant near the probe (a file name,
// a message, the symbol tables that the first call of a library function
// reads to bind it) faults its neighbours back in with it, so nothing between
// the release and the look reads the executable's constant data. A first
// release binds what the release itself calls.
class ImagePagemap {
 public:
  ImagePagemap() : fd_(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC)) {}
  bool valid() const { return fd_.valid(); }
  bool Mapped(const void* p) const {
    uint64_t entry = 0;
    const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(p) / kImagePage * sizeof entry);
    if (::pread(fd_.get(), &entry, sizeof entry, at) != static_cast<ssize_t>(sizeof entry)) return true;
    return (entry >> 63) != 0;
  }

 private:
  UniqueFd fd_;
};

const unsigned char* ImageProbePage(size_t page) { return kImageProbeTable + page * kImagePage; }

TEST(ReleaseImagePages, ConstantPagesLeaveTheProcessAndComeBackOnUse) {
  const ImagePagemap pagemap;
  ASSERT_TRUE(pagemap.valid());
  ASSERT_TRUE(ReleaseImagePages());
  ASSERT_EQ(ImageProbeRead(0), 1);
  ASSERT_TRUE(pagemap.Mapped(ImageProbePage(0)));

  const Result<size_t> released = ReleaseImagePages();
  const bool mappedAfter = pagemap.Mapped(ImageProbePage(0));
  ASSERT_TRUE(released);
  EXPECT_GE(*released, 1u);  // the probe's page at least
  EXPECT_FALSE(mappedAfter);
  // Read again: the same bytes, from the file cache; and the code keeps
  // running, although this test's own pages were released too.
  EXPECT_EQ(ImageProbeRead(0), 1);
  EXPECT_TRUE(pagemap.Mapped(ImageProbePage(0)));
  ASSERT_TRUE(ReleaseImagePages());
  EXPECT_EQ(ImageProbeRead(1), 2);
}

// A page written since it was mapped (as a debugger writes a breakpoint into
// code) is the process's own copy: releasing it would bring the file's bytes
// back in its place.
TEST(ReleaseImagePages, PrivatelyWrittenPageKeepsItsContent) {
  const ImagePagemap pagemap;
  ASSERT_TRUE(pagemap.valid());
  ASSERT_TRUE(ReleaseImagePages());
  void* page = const_cast<unsigned char*>(ImageProbePage(2));
  ASSERT_EQ(ImageProbeRead(2), 3);
  ASSERT_EQ(::mprotect(page, kImagePage, PROT_READ | PROT_WRITE), 0);
  *static_cast<volatile unsigned char*>(page) = 33;
  ASSERT_EQ(::mprotect(page, kImagePage, PROT_READ), 0);
  ASSERT_EQ(ImageProbeRead(3), 4);  // the neighbour, still the file's page

  const bool released = ReleaseImagePages().has_value();
  const bool copyMapped = pagemap.Mapped(page);
  const bool neighbourMapped = pagemap.Mapped(ImageProbePage(3));
  ASSERT_TRUE(released);
  EXPECT_TRUE(copyMapped);
  EXPECT_FALSE(neighbourMapped);
  EXPECT_EQ(ImageProbeRead(2), 33);
  EXPECT_EQ(ImageProbeRead(3), 4);
}

}  // namespace
}  // namespace pelorin::platform
