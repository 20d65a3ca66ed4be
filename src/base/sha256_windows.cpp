// SHA-256 through Windows' CNG (BCrypt); no OpenSSL on this platform.

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

#include "base/codec.h"

namespace pelorin {

namespace {

// One provider for the process: opening it is the costly part.
BCRYPT_ALG_HANDLE Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      h = nullptr;
    }
    return h;
  }();
  return alg;
}

}  // namespace

Sha256::Sha256() : ctx_(nullptr) {
  BCRYPT_ALG_HANDLE alg = Provider();
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!alg || !BCRYPT_SUCCESS(BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0))) {
    throw std::runtime_error("sha256 unavailable");
  }
  ctx_ = h;
}
Sha256::~Sha256() { BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_)); }
void Sha256::Update(std::string_view d) {
  // BCryptHashData takes a ULONG length: feed large inputs in pieces.
  while (!d.empty()) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(d.size(), 1u << 30));
    BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(ctx_),
                   reinterpret_cast<PUCHAR>(const_cast<char*>(d.data())), n, 0);
    d.remove_prefix(n);
  }
}
std::string Sha256::Digest() {
  std::string md(32, '\0');
  BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_), reinterpret_cast<PUCHAR>(md.data()),
                   static_cast<ULONG>(md.size()), 0);
  return md;
}

}  // namespace pelorin
