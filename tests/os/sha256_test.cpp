#include "os/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace tovra {
namespace {

std::string hex(const sha256Sum& sum) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : sum) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Bytes that are not all the same, so that a byte out of place changes the sum.
std::string pattern(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += static_cast<char>((i * 7 + 3) % 256);
  return out;
}

// The standard's examples, and the lengths around the edges of the padding: 55 bytes still take
// the length in their own block, 56 need a second one, 64 are a whole block before the padding.
TEST(sha256, KnownSums) {
  struct testCase {
    std::string data, sum;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {pattern(55), "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
      {pattern(56), "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
      {pattern(63), "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
      {pattern(64), "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
      {pattern(65), "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
      {pattern(119), "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
      {pattern(120), "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(sha256(c.data)), c.sum) << c.data.size() << " bytes";
}

}  // namespace
}  // namespace tovra
