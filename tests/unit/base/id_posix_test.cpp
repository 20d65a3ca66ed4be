// Ids in a forked child.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/id.h"

namespace pelorin {
namespace {

// Ids come from a buffer of random bytes: a child that kept its parent's
// copy would hand out the very ids its parent draws next.
TEST(NewID, ForkedChildDrawsIdsOfItsOwn) {
  (void)NewID("trn");  // the buffer holds bytes for the ids to come
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string id = NewID("trn");
    (void)!::write(fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string child(64, '\0');
  ssize_t n = ::read(fds[0], child.data(), child.size());
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_GT(n, 0);
  child.resize(static_cast<size_t>(n));
  const std::string parent = NewID("trn");
  EXPECT_EQ(child.size(), parent.size()) << child;
  EXPECT_NE(child, parent);
}

}  // namespace
}  // namespace pelorin
