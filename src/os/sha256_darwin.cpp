// macOS: SHA-256 from CommonCrypto, part of libSystem.
#include "os/sha256.h"

#include <CommonCrypto/CommonDigest.h>

namespace tovra {

sha256Sum sha256(std::string_view data) {
  sha256Sum sum{};
  CC_SHA256_CTX ctx;
  CC_SHA256_Init(&ctx);
  // CC_LONG is 32 bits: a larger input goes in parts.
  constexpr size_t part = size_t{1} << 30;
  for (size_t at = 0; at < data.size(); at += part) {
    size_t n = data.size() - at < part ? data.size() - at : part;
    CC_SHA256_Update(&ctx, data.data() + at, static_cast<CC_LONG>(n));
  }
  CC_SHA256_Final(sum.data(), &ctx);
  return sum;
}

}  // namespace tovra
