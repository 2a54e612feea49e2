/*
 * Pins down the text that the formatter and the Error class produce, and how errors are told
 * apart. The format cases compare finished strings; the Error cases build chains with wrap and
 * withCause, then ask for text, cause, system error number and RPC payload. Errors match by origin
 * and not by wording.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tovra {
namespace {

// %q writes control and invalid bytes as \x01 and \xff but leaves é alone, a width pads without
// cutting ("toolong" in %-4s), and a missing argument leaves a marker in the text.
TEST(Format, Verbs) {
  Error e("boom");
  Error none;
  struct testCase {
    std::string got, want;
  } cases[] = {
      {format("a %s b", "x"), "a x b"},
      {format("%d ms", int64_t{-12}), "-12 ms"},
      {format("%v %v", true, false), "true false"},
      {format("%v", e), "boom"},
      {format("%v", none), "<nil>"},
      {format("%q", "a\"b\\c\n\x01\xff"), "\"a\\\"b\\\\c\\n\\x01\\xff\""},
      {format("%q", "é\u2028"), "\"é\\u2028\""},
      {format("%-16s|%-4s|%3d", "claude", "toolong", 7), "claude          |toolong|  7"},
      {format("100%%"), "100%"},
      {format("%s %s", "one"), "one %!s(MISSING)"},
      {format("%v", 2.5), "2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ShortestFloat) {
  EXPECT_EQ(shortestFloat(1), "1");
  EXPECT_EQ(shortestFloat(2.5), "2.5");
  // Between 1e20, written out with its 20 zeros, and 1e21 the form changes to an exponent, and
  // again between 0.000001 and 1e-7.
  EXPECT_EQ(shortestFloat(1e21), "1e+21");
  EXPECT_EQ(shortestFloat(1e20), "100000000000000000000");
  EXPECT_EQ(shortestFloat(1e-7), "1e-7");
  EXPECT_EQ(shortestFloat(0.000001), "0.000001");
  EXPECT_EQ(shortestFloat(-0.1), "-0.1");
}

TEST(Error, WrappingKeepsIdentityAndPayload) {
  static const Error closed = fixedError("the connection closed");
  // withCause replaces the whole text and keeps the identity of the cause, while wrap puts "call:
  // " in front.
  Error outer = Error::withCause(closed, closed.text() + ": EOF");
  Error twice = Error::wrap(outer, "call");
  EXPECT_EQ(twice.text(), "call: the connection closed: EOF");
  EXPECT_TRUE(twice.is(closed));
  EXPECT_FALSE(Error("the connection closed").is(closed));
  Error rpc = Error::wrap(Error::rpc({-32050, "not running", ""}), "app");
  ASSERT_NE(rpc.rpc(), nullptr);
  EXPECT_EQ(rpc.rpc()->Code, -32050);
  EXPECT_EQ(Error::rpc({1, "m", ""}).text(), "m");
  EXPECT_TRUE(Error::sys(ENOENT, "open", "/x").notExist());
  EXPECT_EQ(Error::sys(ENOENT, "open", "/x").text(), "open /x: No such file or directory");
}

// Declared as the program's own fixed errors are, at namespace scope; the second has the same
// words and is still another error.
constinit const Error::constant testClosed("the test's connection closed");
constinit const Error::constant testClosedToo("the test's connection closed");

TEST(Error, ConstantsAreComparedByIdentity) {
  Error copy = testClosed;
  Error twice = Error::wrap(Error::withCause(copy, "closed: EOF"), "call");
  EXPECT_EQ(twice.text(), "call: closed: EOF");
  EXPECT_TRUE(twice.is(testClosed));
  EXPECT_TRUE(copy.is(testClosed));
  EXPECT_FALSE(twice.is(testClosedToo));
  EXPECT_FALSE(Error(testClosed.text()).is(testClosed));
  EXPECT_FALSE(Error().is(testClosed));
  EXPECT_TRUE(Error().is(Error()));
  EXPECT_EQ(copy.text(), "the test's connection closed");
  EXPECT_EQ(copy.cause(), nullptr);
  EXPECT_EQ(copy.sysErrno(), 0);
  EXPECT_EQ(copy.rpc(), nullptr);
  EXPECT_TRUE(Error::withCause(testClosed, "x").is(testClosed));
}

TEST(Error, AConstantsTextIsMadeOnceWhenThreadsAskAtOnce) {
  static constinit const Error::constant racing("a text long enough that its string takes room of its own");
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  // The temporary Error is gone when the statement ends, so the stored address stays good only
  // because the string belongs to the constant. No lock is needed: each thread writes its own
  // element, and the reads come after the joins.
  for (size_t i = 0; i < seen.size(); i++) threads.emplace_back([&seen, i] { seen[i] = &Error(racing).text(); });
  for (auto& t : threads) t.join();
  for (const std::string* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(*seen[0], "a text long enough that its string takes room of its own");
}

}  // namespace
}  // namespace tovra
