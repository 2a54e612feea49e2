// Reading numbers that the router's own files and protocols write as decimal text.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovra {

// Reads a signed 64-bit decimal integer (an optional sign, then digits only); false for anything
// else, a value beyond 64 bits included.
bool parseInt64(std::string_view s, int64_t& out);
// True for an optional sign followed by one or more digits.
bool decimalShape(std::string_view s);

}  // namespace tovra
