#include "agentconfig/gbk.h"

#include <iconv.h>

#include <cerrno>

namespace pelorin::agentconfig {

std::optional<std::string> decodeGBK(std::string_view bytes) {
  iconv_t cd = ::iconv_open("UTF-8", "CP936");
  if (cd == reinterpret_cast<iconv_t>(-1)) cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // A GBK character takes 1 or 2 bytes and at most 3 in UTF-8.
  out.resize(bytes.size() * 2 + 4);
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* o = out.data();
  size_t outLeft = out.size();
  bool ok = ::iconv(cd, &in, &inLeft, &o, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
  if (ok) ok = ::iconv(cd, nullptr, nullptr, &o, &outLeft) != static_cast<size_t>(-1);
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace pelorin::agentconfig
