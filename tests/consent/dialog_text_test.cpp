#include "consent/dialog_text.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

TEST(DialogText, OneLineOfPrintableText) {
  const std::string a253(253, 'a');
  struct {
    std::string in, want;
  } cases[] = {
      {"Claude Desktop", "Claude Desktop"},
      {"Claude Desktop\n\nVerified: signed by Anthropic PBC", "Claude Desktop Verified: signed by Anthropic PBC"},
      {"a\r\n\tb\vc\fd", "a b c d"},
      {"\n\t a \r\n", " a "},                       // runs at either end go, spaces stay
      {"a\x1b[31mred\x7f\x01z", "a [31mred z"},     // escape sequences lose their escape
      {"a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d", "a b c d"},  // NEL, line and paragraph separators
      {"Claude\xe2\x80\xae" "fdp.exe\xe2\x81\xa6x\xe2\x81\xa9", "Claude fdp.exe x"},  // bidirectional overrides
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"a\xff" "b\xc3", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},  // not UTF-8, cut mid-character included
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), a253 + "\xe2\x80\xa6"},
      {a253 + "\xc3\xa9\xc3\xa9", a253 + "\xe2\x80\xa6"},                 // never half a character
      {std::string(252, 'a') + " \xc3\xa9\xc3\xa9", std::string(252, 'a') + "\xe2\x80\xa6"},
      {std::string(300, '\n') + "x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(dialogLine(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tovra
