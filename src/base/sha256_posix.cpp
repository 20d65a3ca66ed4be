// SHA-256 through OpenSSL's digest functions of their own (SHA256_Init and
// the rest), not its EVP interface: an EVP digest sets the whole library up
// on first use (reads openssl.cnf, loads the providers, builds the algorithm
// name tables, registers every cipher), which start-up's first hash (the
// agent lock's name) then kept resident for the life of the process, code and
// heap, and which fails every hash when that file is broken. These functions
// are the same assembly-backed code without any of that; OpenSSL 3 marks them
// deprecated in favour of EVP (for its provider model, which a plain SHA-256
// does not need), hence the define.

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "base/codec.h"

namespace pelorin {

Sha256::Sha256() : ctx_(new SHA256_CTX) { SHA256_Init(static_cast<SHA256_CTX*>(ctx_)); }
Sha256::~Sha256() { delete static_cast<SHA256_CTX*>(ctx_); }
void Sha256::Update(std::string_view d) {
  SHA256_Update(static_cast<SHA256_CTX*>(ctx_), d.data(), d.size());
}
std::string Sha256::Digest() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Final(md, static_cast<SHA256_CTX*>(ctx_));
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

}  // namespace pelorin
