#include "mcp/tool_call.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}, {std::string("\xff\0a", 3), "/wBh"},
               {"\x89PNG", "iVBORw=="}};
  for (const auto& c : cases) EXPECT_EQ(base64(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tovra
