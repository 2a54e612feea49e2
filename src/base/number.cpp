/*
 * Checks the text against a fixed shape first, so that the reader can take every character after
 * the sign as a digit.
 */
#include "base/number.h"

#include <cstdint>

namespace tovra {

bool parseInt64(std::string_view s, int64_t& out) {
  if (!decimalShape(s)) return false;
  bool neg = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  // Accumulate as a negative number so that the most negative value fits.
  int64_t v = 0;
  constexpr int64_t lowest = INT64_MIN;
  for (char c : s) {
    int d = c - '0';
    // Dividing the limit keeps the test itself from overflowing: at v = -922337203685477580 a
    // digit 8 passes, while 9 is refused.
    if (v < (lowest + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == lowest) return false;
    v = -v;
  }
  out = v;
  return true;
}

bool decimalShape(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace tovra
