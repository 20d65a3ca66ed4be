#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/url.h"
#include "config/config.h"
#include "entry/hardening.h"

namespace pelorin::entry {

Status MakeNonDumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Fail(Error::FromErrno("prctl PR_SET_DUMPABLE", errno));
  }
  return Ok();
}

Status RaiseDescriptorLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::FromErrno("getrlimit", errno));
  if (lim.rlim_cur == lim.rlim_max) return Ok();
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::FromErrno("setrlimit", errno));
  return Ok();
}

void HideSecretArguments(int argc, char** argv) {
  if (argc < 2) return;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& span : config::secretArgumentSpans(args)) {
    char* value = argv[span.index + 1] + span.offset;
    std::memset(value, '*', std::strlen(value));
  }
  for (const auto& span : config::apiURLArgumentSpans(args)) {
    char* value = argv[span.index + 1] + span.offset;
    const size_t n = std::strlen(value);
    auto pw = URLPasswordSpan(value);
    if (!pw || pw->size == 0) continue;
    char* at = value + pw->offset;
    if (pw->size < 3) {
      std::memset(at, '*', pw->size);  // no room for the whole mask
      continue;
    }
    // "***", the rest moved up; the freed room at the end stays blank, since
    // an argument cannot shrink in place.
    std::memcpy(at, "***", 3);
    std::memmove(at + 3, at + pw->size, n - pw->offset - pw->size);
    std::memset(value + n - (pw->size - 3), '\0', pw->size - 3);
  }
}

void HideSecretEnvironment() {
  for (const char* name : kSecretVariables) {
    if (char* value = std::getenv(name)) {
      std::memset(value, '*', std::strlen(value));
      ::unsetenv(name);
    }
  }
}

}  // namespace pelorin::entry
