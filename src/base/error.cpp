#include "base/error.h"

#include <cstring>
#include <system_error>

namespace pelorin {

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message_;
  return WithCause(ErrorKind::Plain, std::move(text), cause);
}

Error Error::WithCause(ErrorKind kind, std::string message, const Error& cause) {
  Error e(kind, std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::generic_category().message(err);
  Error e(ErrorKind::System, std::move(text));
  e.errno_ = err;
  return e;
}

Error Error::FromErrno(std::string_view op, int err) { return FromErrno(op, "", err); }

Error Error::Canceled() { return Error(ErrorKind::Canceled, "context canceled"); }
Error Error::DeadlineExceeded() {
  return Error(ErrorKind::DeadlineExceeded, "context deadline exceeded");
}

Error Error::Control(int status, std::string message) {
  Error e(ErrorKind::Control, std::move(message));
  e.status_ = status;
  return e;
}

Error Error::Workspace(std::string code, std::string message) {
  Error e(ErrorKind::Workspace, std::move(message));
  e.code_ = std::move(code);
  return e;
}

bool Error::Is(ErrorKind kind) const { return Find(kind) != nullptr; }

const Error* Error::Find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

int HTTPStatus(const Error& e) {
  const Error* c = e.Find(ErrorKind::Control);
  return c ? c->status() : 0;
}

bool IsHostError(const Error& e) { return e.Is(ErrorKind::Host); }

bool IsCanceled(const Error& e) {
  return e.Is(ErrorKind::Canceled) || e.Is(ErrorKind::DeadlineExceeded);
}

bool HasErrno(const Error& e, int err) {
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->kind() == ErrorKind::System && c->sys_errno() == err) return true;
  }
  return false;
}

}  // namespace pelorin
