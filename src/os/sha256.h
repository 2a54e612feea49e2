// SHA-256 of a byte string: from CommonCrypto on the Mac, written out in sha256_linux.cpp on
// Linux.
#pragma once

#include <array>
#include <string_view>

namespace tovra {

using sha256Sum = std::array<unsigned char, 32>;

sha256Sum sha256(std::string_view data);

}  // namespace tovra
