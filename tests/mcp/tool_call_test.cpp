/*
 * Checks base64() against a fixed table, which covers the empty input and the paddings, and
 * against OpenSSL's encoder for each byte value.
 */
#include "mcp/tool_call.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace tovra {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  struct testCase {
    std::string in, want;
  } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}, {std::string("\xff\0a", 3), "/wBh"},
               {"\x89PNG", "iVBORw=="}};
  for (const auto& c : cases) EXPECT_EQ(base64(c.in), c.want) << c.in;
}

// Every byte value at each of the three places in a group, against another encoder.
TEST(Base64, EveryByteAtEveryPlaceAgreesWithOpenSSL) {
  // The leading x bytes move the value b to place (shift + b) % 3 of its group.
  for (size_t shift = 0; shift < 3; shift++) {
    std::string in(shift, 'x');
    for (int b = 0; b < 256; b++) in += static_cast<char>(b);
    // Three lengths in a row cover the three remainders, and so each padding.
    for (size_t len = in.size() - 2; len <= in.size(); len++) {
      std::string_view part(in.data(), len);
      // For 256 bytes this is 4 * 86 + 1 = 345, the extra one for the zero that EVP_EncodeBlock
      // appends and leaves out of its count.
      std::string want(4 * ((len + 2) / 3) + 1, '\0');
      int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                              reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(len));
      want.resize(static_cast<size_t>(n));
      EXPECT_EQ(base64(part), want) << "shift " << shift << ", length " << len;
    }
  }
}

}  // namespace
}  // namespace tovra
