// Linux: SHA-256 from OpenSSL's libcrypto.
#include "os/sha256.h"

// The plain SHA-256 functions pull in a few kilobytes, where the generic digest interface would
// pull OpenSSL's provider machinery into the program and slow every start of the router.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace tovra {

sha256Sum sha256(std::string_view data) {
  sha256Sum sum{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(sum.data(), &ctx);
  return sum;
}

}  // namespace tovra
