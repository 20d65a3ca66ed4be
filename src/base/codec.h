#pragma once
// Byte codecs and digests: hexadecimal, standard Base64, SHA-256.

#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

std::string HexEncode(std::string_view bytes);  // lower case
std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding; nullopt on malformed input.
std::optional<std::string> Base64Decode(std::string_view text);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  std::string Digest();     // 32 raw bytes; the object is spent afterwards
  std::string HexDigest();  // 64 lower-case hex digits

 private:
  void* ctx_;
};

std::string Sha256Hex(std::string_view data);

}  // namespace pelorin
