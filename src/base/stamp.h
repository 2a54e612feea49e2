// RFC 3339 timestamps: written in UTC with whole seconds ("2026-01-05T10:20:30Z"), and read
// with any zone offset and optional fractional seconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovra {

// The time in UTC, rounded down to the whole second.
std::string utcStamp(std::chrono::system_clock::time_point t);

// Reads "YYYY-MM-DDThh:mm:ss[.frac](Z|+hh:mm|-hh:mm)" ("t" and "z" may be lower case). Digits
// of the fraction beyond the clock's precision are dropped. Gives an error for anything else,
// for dates and times that do not exist, and for times the system clock cannot hold.
Error parseStamp(std::string_view text, std::chrono::system_clock::time_point& out);

}  // namespace tovra
