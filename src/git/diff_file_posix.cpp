#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>

#include "git/diff.h"
#include "workspace/workspace_error.h"

namespace pelorin::git {

Result<workspace::uniqueFd> OpenRegularBeneathRoot(const workspace::workspaceFS& fs,
                                                   std::string_view workspace_path) {
  const std::string real = fs.realRoot() == "/" ? std::string(workspace_path)
                                                : fs.realRoot() + std::string(workspace_path);
  // O_NONBLOCK: a FIFO swapped in never blocks the open.
  auto f = fs.openReal(real, O_RDONLY | O_NONBLOCK);
  if (!f) return Fail(f.error());
  struct stat st;
  if (::fstat(f->get(), &st) != 0) return Fail(workspace::workspaceIOErrno("stat", errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error::Workspace("not_file", "只能查看单个普通文件的差异"));
  }
  int flags = ::fcntl(f->get(), F_GETFL);
  if (flags < 0 || ::fcntl(f->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(workspace::workspaceIOErrno("fcntl", errno));
  }
  return f;
}

}  // namespace pelorin::git
