#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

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
}

}  // namespace pelorin::entry
