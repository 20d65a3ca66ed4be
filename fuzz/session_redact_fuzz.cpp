// Secret masking of tool previews: the quick looks that spare the regular
// expressions most text must never change the outcome, so redactText and
// sensitiveKey are checked against the bare expressions on the same text.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/events.h"

namespace {

RE2::Options caseless() {
  RE2::Options o;
  o.set_case_sensitive(false);
  o.set_log_errors(false);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const RE2 bearer(R"(bearer\s+[A-Za-z0-9._~+/=\-]+)", caseless());
  static const RE2 token(R"((pa_|pr_|sk-)[A-Za-z0-9._\-]{8,})", caseless());
  static const RE2 key(
      "(apikey|api_key|api-key|accesstoken|access_token|access-token|refreshtoken|refresh_token|"
      "refresh-token|token|password|secret|authorization|cookie|credential)",
      caseless());
  std::string text(reinterpret_cast<const char*>(bytes), size);
  std::string want = text;
  RE2::GlobalReplace(&want, bearer, "Bearer ***");
  RE2::GlobalReplace(&want, token, "\\1***");
  if (pelorin::session::redactText(text) != want) std::abort();
  if (pelorin::session::redactedCopy(text) != want) std::abort();
  if (pelorin::session::sensitiveKey(text) != RE2::PartialMatch(text, key)) std::abort();
  return 0;
}
