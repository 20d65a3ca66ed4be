#include "workspace/workspace_error.h"

#include <cerrno>

namespace pelorin::workspace {

Error workspaceIOError(const Error& err) {
  std::string_view c = code::kIOError;
  std::string_view msg = "文件操作失败";
  if (HasErrno(err, ENOENT) || HasErrno(err, ENOTDIR)) {
    c = code::kNotFound;
    msg = "文件或目录不存在";
  } else if (HasErrno(err, EACCES) || HasErrno(err, EPERM)) {
    c = code::kDenied;
    msg = "没有权限访问该路径";
  }
  Error e = Error::WithCause(ErrorKind::Workspace, std::string(msg), err);
  e.set_code(std::string(c));
  return e;
}

Error workspaceIOErrno(std::string_view op, int err) {
  return workspaceIOError(Error::FromErrno(op, err));
}

}  // namespace pelorin::workspace
