// SHA-256 of a byte string, from the system's own cryptography library: CommonCrypto on the Mac,
// OpenSSL's libcrypto on Linux.
#pragma once

#include <array>
#include <string_view>

namespace tovra {

using sha256Sum = std::array<unsigned char, 32>;

sha256Sum sha256(std::string_view data);

}  // namespace tovra
