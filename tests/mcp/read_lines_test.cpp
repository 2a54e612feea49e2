// The standard input read loop: lines cut out of reads of every size, however they fall.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "mcp/stdio_transport.h"

namespace tovra {
namespace {

// Each packet of a packet socket comes out of exactly one read, so the packets below are the
// reads that the loop sees (none is larger than its smallest read, 64 KiB).
struct readsCase {
  const char* name;
  std::vector<std::string> packets;
  std::vector<std::string> lines;
};

void PrintTo(const readsCase& c, std::ostream* os) { *os << c.name; }

std::string bytes(size_t n, char c) { return std::string(n, c); }

// A line of `n` bytes (its line break included) in reads of at most 64 KiB, the last of which
// also carries `after`.
std::vector<std::string> longLineThen(size_t n, const std::string& after) {
  std::string line = bytes(n - 1, 'L') + "\n" + after;
  std::vector<std::string> out;
  for (size_t at = 0; at < line.size(); at += 65536) out.push_back(line.substr(at, 65536));
  return out;
}

std::vector<readsCase> cases() {
  std::vector<readsCase> c = {
      {"SeveralLinesInOneRead", {"a\nbb\nccc\n"}, {"a\n", "bb\n", "ccc\n"}},
      {"OneByteAtATime", {"{", "\"", "x", "\"", "}", "\n", "y", "\n"}, {"{\"x\"}\n", "y\n"}},
      {"BlankLinesAreSkipped", {"\n  \t\n\r\n", "x\n", "\v\f\n"}, {"x\n"}},
      {"LastLineWithoutABreak", {"a\nla", "st"}, {"a\n", "last"}},
      {"CarriageReturnsStayInTheLine", {"a\r\n"}, {"a\r\n"}},
      {"NoInputAtAll", {}, {}},
  };
  // A long line whose last read also brings short lines and the start of another, which the
  // next read ends.
  readsCase longThenShort{"LongLineThenShortOnesInItsLastRead", longLineThen(200000, "y\nz\nw"), {}};
  longThenShort.packets.push_back("w\n");
  longThenShort.lines = {bytes(199999, 'L') + "\n", "y\n", "z\n", "ww\n"};
  c.push_back(longThenShort);
  // Two long lines, the second begun in the read that ends the first.
  readsCase twoLong{"TwoLongLinesBackToBack", longLineThen(300000, bytes(1000, 'M')), {}};
  for (size_t at = 1000; at < 70000; at += 65536) twoLong.packets.push_back(bytes(std::min<size_t>(65536, 70000 - at), 'M'));
  twoLong.packets.push_back("\n");
  twoLong.lines = {bytes(299999, 'L') + "\n", bytes(70000, 'M') + "\n"};
  c.push_back(twoLong);
  // Lines that end exactly where the first read's room ends, and one byte either side.
  for (size_t n : {65535u, 65536u, 65537u}) {
    readsCase edge{n == 65535u ? "LineEndsOneByteBeforeTheFirstRoom"
                   : n == 65536u ? "LineEndsAtTheFirstRoom"
                                 : "LineEndsOneByteAfterTheFirstRoom",
                   longLineThen(n, "z\n"), {bytes(n - 1, 'L') + "\n", "z\n"}};
    c.push_back(edge);
  }
  return c;
}

class ReadLines : public ::testing::TestWithParam<readsCase> {};

TEST_P(ReadLines, EveryLineWholeAndInOrder) {
  const readsCase& c = GetParam();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  std::thread writer([&] {
    for (const auto& p : c.packets) EXPECT_EQ(write(fds[1], p.data(), p.size()), static_cast<ssize_t>(p.size()));
    shutdown(fds[1], SHUT_WR);
  });
  // Kept as handed over: a line must not change as later reads come in.
  std::vector<sharedLine> got;
  std::string why = stdioTransport::readLines(fds[0], [&](sharedLine line) { got.push_back(std::move(line)); });
  writer.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(why, "EOF");
  ASSERT_EQ(got.size(), c.lines.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i]->size(), c.lines[i].size()) << "line " << i;
    EXPECT_TRUE(*got[i] == c.lines[i]) << "line " << i << " begins " << got[i]->substr(0, 40);
  }
}

// A line is copied into room that fits it, whichever side of a block's room its length falls,
// and stays whole while other lines come and go.
TEST(copyLine, EveryLengthAroundItsRoom) {
  std::vector<std::pair<std::string, sharedLine>> kept;
  for (size_t n : {0, 1, 207, 208, 209, 463, 464, 465, 5000}) {
    std::string text;
    for (size_t i = 0; i < n; i++) text += static_cast<char>('a' + (i * 7 + n) % 26);
    kept.emplace_back(text, copyLine(text));
    (void)copyLine(text + "x");  // taken and given back at once
  }
  for (const auto& [text, line] : kept) EXPECT_TRUE(*line == text) << text.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadLines, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<readsCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tovra
