#pragma once
// Errors are values: every fallible call returns Result<T>. An Error carries a
// kind that callers test for, the full message text, and the error it wraps,
// so that a wrapped error stays findable through the chain.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace pelorin {

enum class ErrorKind {
  Plain,
  Host,            // fatal to the host (exit code 2)
  Control,         // control-plane answer with an HTTP status
  Session,         // agent CLI session failure
  MCPUnavailable,  // team MCP tools missing: the session start is retried
  Workspace,       // workspace request failure with a protocol code
  Canceled,        // the context was cancelled
  DeadlineExceeded,
  HelpRequested,   // the flag parser was asked for help
  System,          // an operating-system call failed (errno kept)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // "prefix: cause" with the cause kept in the chain.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // An error of the given kind whose text is `message` and whose cause is `cause`.
  static Error WithCause(ErrorKind kind, std::string message, const Error& cause);
  // "op path: strerror(errno)" for a failed system call.
  static Error FromErrno(std::string_view op, std::string_view path, int err);
  static Error FromErrno(std::string_view op, int err);
  static Error Canceled();
  static Error DeadlineExceeded();
  static Error Control(int status, std::string message);
  static Error Workspace(std::string code, std::string message);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }
  int status() const { return status_; }
  int sys_errno() const { return errno_; }
  const std::string& code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or one it wraps has the kind.
  bool Is(ErrorKind kind) const;
  // The first error in the chain with the kind, or nullptr.
  const Error* Find(ErrorKind kind) const;

  Error& set_status(int s) { status_ = s; return *this; }
  Error& set_errno(int e) { errno_ = e; return *this; }
  Error& set_code(std::string c) { code_ = std::move(c); return *this; }

 private:
  ErrorKind kind_ = ErrorKind::Plain;
  std::string message_;
  int status_ = 0;
  int errno_ = 0;
  std::string code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline Status Ok() { return {}; }

// The HTTP status of the first control-plane error in the chain, 0 when none.
int HTTPStatus(const Error& e);
bool IsHostError(const Error& e);
bool IsCanceled(const Error& e);  // canceled or deadline exceeded
// True when the chain holds a system error with this errno (e.g. ENOENT).
bool HasErrno(const Error& e, int err);

}  // namespace pelorin
