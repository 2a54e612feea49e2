// Small text helpers shared across the router: ASCII white space, trimming and case folding,
// for the protocol words, names and program output that the router compares, and joining words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovra {

inline bool isSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text without ASCII white space at either end.
inline std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpaceASCII(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceASCII(s.back())) s.remove_suffix(1);
  return s;
}

inline char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// Equal when compared with ASCII letters folded to lower case.
inline bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// The words in order with `between` after all but the last: {"a", "b"} -> "a b".
inline std::string joinWords(const std::vector<std::string>& words, std::string_view between = " ") {
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    if (i) out += between;
    out += words[i];
  }
  return out;
}

}  // namespace tovra
