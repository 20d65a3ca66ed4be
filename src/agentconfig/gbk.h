#pragma once
// GBK (Windows code page 936) to UTF-8, for ZIP member names written by
// Chinese-locale Windows tools without the UTF-8 flag.

#include <optional>
#include <string>
#include <string_view>

namespace pelorin::agentconfig {

// nullopt when the bytes are not valid GBK.
std::optional<std::string> decodeGBK(std::string_view bytes);

}  // namespace pelorin::agentconfig
