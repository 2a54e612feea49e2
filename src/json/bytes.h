// What the reader, the scanner and the writer of JSON share about bytes: white space, where an
// offset lies for messages, which string bytes stand for themselves, and the word-at-a-time
// tests that find the end of a run of them eight bytes at a time. Inline, for their loops.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/format.h"

namespace tovra::json::detail {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the white space that starts at i ends.
inline size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) i++;
  return i;
}

inline std::string charText(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  // Built in place: g++ 12 at -O3 takes "'" + std::string as an overlapping copy.
  std::string q = quote(std::string(1, static_cast<char>(c)));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// Where an offset lies, as an editor shows it: line and column from 1 (columns count characters,
// not bytes) and the offset in bytes from 0.
inline std::string where(std::string_view text, size_t off) {
  off = std::min(off, text.size());
  int64_t line = 1, column = 1;
  for (size_t i = 0; i < off; i++) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      line++;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      column++;
    }
  }
  return format(" at line %d, column %d (byte offset %d)", line, column, static_cast<int64_t>(off));
}

// Inside a string, bytes that stand for themselves with nothing to check or escape: one table
// without and one with the HTML escapes, looked up a byte at a time in the string loops.
struct plainTable {
  bool plain[256];
  constexpr explicit plainTable(bool html) : plain() {
    for (int c = 0x20; c < 0x80; c++) plain[c] = c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
  }
};
inline constexpr plainTable plainText(false), plainHTML(true);

inline bool plainASCII(unsigned char c) { return plainText.plain[c]; }

// Word-at-a-time tests on eight bytes: whether any byte is zero, is below 0x20 or has its high
// bit set (each exact as a yes or no; which byte it was is left to the byte loop).
inline constexpr uint64_t everyByte = 0x0101010101010101ULL;
inline constexpr uint64_t highBits = 0x8080808080808080ULL;
inline uint64_t zeroByte(uint64_t w) { return (w - everyByte) & ~w & highBits; }
inline uint64_t byteIs(uint64_t w, char c) { return zeroByte(w ^ (everyByte * static_cast<unsigned char>(c))); }

// Where the run of plain string bytes that starts at i ends (see plainTable): sixteen bytes at a
// time where the machine has the instructions for it, then eight, while they are all plain, so
// that text is checked and copied in bulk.
inline size_t plainRunEnd(std::string_view s, size_t i, bool html) {
  const bool* plain = html ? plainHTML.plain : plainText.plain;
#if defined(__SSE2__)
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Compared as signed bytes, those below 0x20 and those from 0x80 on are both "less than 0x20".
    __m128i odd = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    if (html) {
      odd = _mm_or_si128(odd, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    }
    if (auto hit = static_cast<unsigned>(_mm_movemask_epi8(odd))) return i + static_cast<size_t>(std::countr_zero(hit));
  }
#endif
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    uint64_t odd = (w & highBits) | ((w - everyByte * 0x20) & ~w & highBits) | byteIs(w, '"') | byteIs(w, '\\');
    if (html) odd |= byteIs(w, '<') | byteIs(w, '>') | byteIs(w, '&');
    // The lowest byte marked is the first that is not plain (see quoteOrBackslash).
    if (odd) return i + (static_cast<size_t>(std::countr_zero(odd)) >> 3);
  }
  while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) i++;
  return i;
}

// Where the next quote or backslash from i on is, or the end. The lowest flagged byte of a word
// is exact (a borrow only ever flags bytes above a true one), so a word lands on it at once; the
// first byte of a word in memory is its lowest on every system the router is built for.
static_assert(std::endian::native == std::endian::little);
inline size_t quoteOrBackslash(std::string_view s, size_t i) {
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (uint64_t hit = byteIs(w, '"') | byteIs(w, '\\')) return i + (static_cast<size_t>(std::countr_zero(hit)) >> 3);
  }
  while (i < s.size() && s[i] != '"' && s[i] != '\\') i++;
  return i;
}

// Editors on some systems put the byte-order mark EF BB BF before a file's text; most JSON
// readers refuse it, so the message names it rather than showing its first byte.
inline constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

inline int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


}  // namespace tovra::json::detail
