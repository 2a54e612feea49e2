// UTF-8 decoding and encoding of single code points, shared by the JSON module and %q,
// with invalid sequences reported byte by byte as decoders conventionally do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::utf8 {

constexpr int32_t runeError = 0xFFFD;

// Decodes the sequence at s[i]: gives the code point and sets len, or gives -1 with len 1 for a
// byte that does not start a valid, shortest-form sequence of a non-surrogate code point.
inline int32_t decode(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  int need;
  int32_t r;
  int32_t min;
  if ((c & 0xE0) == 0xC0) {
    need = 1, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3, r = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + need >= s.size()) return -1;
  for (int k = 1; k <= need; k++) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return -1;
    r = (r << 6) | (d & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  len = need + 1;
  return r;
}

inline void append(std::string& out, int32_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = runeError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The longest start of s that is at most maxBytes long and ends between two characters, so that
// a cut never splits a character; a byte that is not part of a valid sequence counts as one.
inline std::string_view prefixWithin(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t end = 0;
  while (end < s.size()) {
    size_t len;
    decode(s, end, len);
    if (end + len > maxBytes) break;
    end += len;
  }
  return s.substr(0, end);
}

}  // namespace tovra::utf8
