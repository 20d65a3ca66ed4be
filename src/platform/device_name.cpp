#include "platform/device_name.h"

#include "base/text.h"

namespace pelorin::platform {

bool IsDeviceName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::string_view kFixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto d : kFixed) {
    if (text::EqualFoldASCII(base, d)) return true;
  }
  if (base.size() < 4) return false;
  std::string_view head = base.substr(0, 3);
  if (!text::EqualFoldASCII(head, "COM") && !text::EqualFoldASCII(head, "LPT")) return false;
  std::string_view num = base.substr(3);
  if (num.size() == 1 && num[0] >= '0' && num[0] <= '9') return true;
  // COM¹, LPT², ... (superscript digits in UTF-8).
  return num == "\xC2\xB9" || num == "\xC2\xB2" || num == "\xC2\xB3";
}

}  // namespace pelorin::platform
