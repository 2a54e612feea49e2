/*
 * Checks JSON text without building values, giving the offset just past what was read or npos when
 * it is malformed. The value check calls itself for nested containers, passes blanks and string
 * bytes through the block scans, and hands literals and numbers to the scanner's byte-wise check.
 * No state is kept between calls: each offset returned is where the next step starts.
 */
#include "json/quick_check.h"

#include <bit>
#include <cstdint>

#include "json/bytes.h"
#include "json/parse.h"
#include "json/scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovra::json::quick {

namespace {
constexpr size_t bad = std::string_view::npos;
}  // namespace

size_t spaceEnd(std::string_view s, size_t i) {
  const size_t n = s.size();
  // Most runs are none or one blank (after a colon or a comma); indentation is the long kind.
  if (i >= n || !detail::isSpace(s[i])) return i;
  i++;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i space =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    // The complement also sets the bits above the sixteen lanes; without the mask, a block of
    // nothing but blanks would look like a hit and end the run early. Five blanks and then a
    // letter give 0xFFE0, whose lowest set bit is 5.
    auto other = static_cast<unsigned>(~_mm_movemask_epi8(space)) & 0xFFFFu;
    if (other) return i + static_cast<size_t>(std::countr_zero(other));
  }
#endif
  return detail::skipSpace(s, i);
}

namespace {

// Where the next quote, backslash or control byte from `i` on is, or the end.
size_t stringStop(std::string_view s, size_t i) {
  const size_t n = s.size();
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // The unsigned minimum with 0x1F equals the byte only for 0x00 to 0x1F, so bytes from 0x80 on
    // pass as text.
    __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
    if (auto hit = static_cast<unsigned>(_mm_movemask_epi8(stop)))
      return i + static_cast<size_t>(std::countr_zero(hit));
  }
#endif
  while (i < n && s[i] != '"' && s[i] != '\\' && static_cast<unsigned char>(s[i]) >= 0x20) i++;
  return i;
}

}  // namespace

size_t stringEnd(std::string_view s, size_t i) {
  const size_t n = s.size();
  // Each escape is stepped over whole before the scan resumes, so an escaped quote cannot end the
  // string: in "a\"b" the stops are at 2 and 5, and the result is 6.
  for (i = stringStop(s, i + 1); i < n; i = stringStop(s, i)) {
    if (s[i] == '"') return i + 1;
    if (s[i] != '\\' || i + 1 >= n) return bad;  // a control byte, or a cut escape
    if (s[i + 1] == 'u') {
      if (i + 6 > n) return bad;
      for (size_t h = 2; h < 6; h++) {
        if (detail::hexVal(s[i + h]) < 0) return bad;
      }
      i += 6;
    } else if (std::string_view("\"\\/bfnrt").find(s[i + 1]) != std::string_view::npos) {
      i += 2;
    } else {
      return bad;
    }
  }
  return bad;
}

size_t valueEnd(std::string_view s, size_t i, int depth) {
  i = spaceEnd(s, i);
  if (i >= s.size()) return bad;
  switch (s[i]) {
    case '"': return stringEnd(s, i);
    case '{': {
      // The outermost container has depth 0, so maxDepth nested ones pass and the next is refused,
      // which bounds the recursion.
      if (depth >= maxDepth) return bad;
      i = spaceEnd(s, i + 1);
      if (i < s.size() && s[i] == '}') return i + 1;
      for (;;) {
        if (i >= s.size() || s[i] != '"') return bad;
        if ((i = stringEnd(s, i)) == bad) return bad;
        i = spaceEnd(s, i);
        if (i >= s.size() || s[i] != ':') return bad;
        if ((i = valueEnd(s, i + 1, depth + 1)) == bad) return bad;
        i = spaceEnd(s, i);
        if (i >= s.size()) return bad;
        if (s[i] == '}') return i + 1;
        if (s[i] != ',') return bad;
        i = spaceEnd(s, i + 1);
      }
    }
    case '[': {
      if (depth >= maxDepth) return bad;
      i = spaceEnd(s, i + 1);
      if (i < s.size() && s[i] == ']') return i + 1;
      for (;;) {
        // After a comma this must find a value, so "[1,]" fails here: the bracket starts none.
        if ((i = valueEnd(s, i, depth + 1)) == bad) return bad;
        i = spaceEnd(s, i);
        if (i >= s.size()) return bad;
        if (s[i] == ']') return i + 1;
        if (s[i] != ',') return bad;
        i++;
      }
    }
    // Literals and numbers are short: the byte-at-a-time check reads them.
    default: return detail::validValueEnd(s, i, depth);
  }
}

}  // namespace tovra::json::quick
