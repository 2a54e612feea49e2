#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tovra {
namespace {

// A cut at a byte count keeps whole characters only, whatever their length.
TEST(Utf8, PrefixWithinCutsBetweenCharacters) {
  const std::string e = "\xc3\xa9";              // 2 bytes
  const std::string euro = "\xe2\x82\xac";       // 3 bytes
  const std::string face = "\xf0\x9f\x98\x80";   // 4 bytes
  struct testCase {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 5, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab" + e, 3, "ab"},
      {"ab" + e, 4, "ab" + e},
      {"a" + euro + "b", 3, "a"},
      {"a" + euro + "b", 4, "a" + euro},
      {face + face, 7, face},
      {face, 0, ""},
      // Bytes that are no character count one each, and never pull a neighbour with them.
      {"a\xff\xc3", 2, "a\xff"},
      {"a\xc3" + e, 3, "a\xc3"},
      {std::string(99, 'x') + e, 100, std::string(99, 'x')},
      {std::string(98, 'x') + e + "y", 100, std::string(98, 'x') + e},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::prefixWithin(c.in, c.max), c.want) << c.in << " at " << c.max;
  }
}

}  // namespace
}  // namespace tovra
