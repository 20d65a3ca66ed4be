// The control plane's body decoding: numbers kept as their exact text (the
// agent plane) or as integers and doubles (the runner plane), numbers beyond
// the range of a double included, checked against the general parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "control/json_body.h"

using namespace pelorin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  auto text = control::DecodeFirstValue(data, control::Numbers::Text);
  auto native = control::DecodeFirstValue(data, control::Numbers::Native);
  // Both readings take the same texts.
  check(text.has_value() == native.has_value());
  if (text) check(text->has_value() == native->has_value());
  // What the general parser takes they take too, the runner plane's as the same value.
  if (auto reference = json::ParseFirst(data)) {
    check(native.has_value());
    if (*native) check(**native == *reference);
  }
  // The exact reading is exact: encoded and read again, the same text.
  if (text && *text) {
    std::string once = json::Marshal(**text);
    auto again = control::DecodeFirstValue(once, control::Numbers::Text);
    check(again && *again && json::Marshal(**again) == once);
  }
  return 0;
}
