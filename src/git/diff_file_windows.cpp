#include <windows.h>

#include "git/diff.h"
#include "platform/win32.h"
#include "workspace/workspace_error.h"

namespace pelorin::git {

Result<workspace::uniqueFd> OpenRegularBeneathRoot(const workspace::workspaceFS& fs,
                                                   std::string_view workspace_path) {
  std::string real = fs.realRoot();
  for (char c : workspace_path) real += c == '/' ? '\\' : c;
  auto f = fs.openReal(real, GENERIC_READ);
  if (!f) return Fail(f.error());
  HANDLE h = workspace::handleOf(f->get());
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h, &bi)) {
    return Fail(workspace::workspaceIOError(platform::Win32Error("stat", real)));
  }
  if ((bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h) != FILE_TYPE_DISK) {
    return Fail(Error::Workspace("not_file", "只能查看单个普通文件的差异"));
  }
  return f;
}

}  // namespace pelorin::git
