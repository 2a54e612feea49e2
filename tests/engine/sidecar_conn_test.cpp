/*
 * Checks the client end of a connection that exchanges JSON messages in frames led by a
 * Content-Length header. The first tests run the helpers for frames, progress payloads, integers
 * and message decoding over tables of inputs and expected results. The later ones drive a live
 * connection against a scripted peer: callAsync starts a call, the test reads its request at the
 * peer, sends replies, notifications or broken bytes, and then collects the outcome. Reading the
 * request first matters, because it proves that the request went out and settles its id. Ids count
 * from 1 on each connection, so many tests write them straight into their replies.
 */
#include "engine/sidecar_conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/peer.h"
#include "support/log_capture.h"

namespace tovra {
namespace {

using testing::callAsync;
using testing::connPair;

// ---- frames ----

struct frameCase {
  const char* name;
  std::string input;
  std::string body;   // expected body when `err` is empty
  std::string err;    // expected error text
};

TEST(ReadFrame, Cases) {
  // The line feed counts towards the bound. These 65536 x's and the LF make 65537 bytes, one too
  // many, while the row "at the bound" has 65535 x's and passes as a header line without a colon.
  const std::string big = std::string(maxHeaderLine, 'x') + "\n";
  // The end of the stream has two errors. A body cut after at least one byte gives "unexpected
  // EOF"; an end inside the header block, or right after it with no body byte, gives "EOF". The
  // rows over the limit carry no body, so the length has to be refused from the header alone.
  const frameCase cases[] = {
      {"lower-case name, other headers and a line without a colon, any order",
       "X-Other: yes\r\nno colon here\r\ncontent-length: 12\r\n\r\n{\"id\":1}    ", "{\"id\":1}    ", ""},
      {"mixed case and blanks around name and value", "  CONTENT-length  :   3  \r\n\r\nabc", "abc", ""},
      {"LF alone ends lines", "Content-Length: 2\n\n{}", "{}", ""},
      {"several CRs before the LF", "Content-Length: 2\r\r\n\r\r\n{}", "{}", ""},
      {"the later Content-Length counts", "Content-Length: 1\r\nContent-Length: 4\r\n\r\nnull", "null", ""},
      {"a plus sign is a number", "Content-Length: +2\r\n\r\n[]", "[]", ""},
      {"a value that is not a number counts as 0", "Content-Length: twelve\r\n\r\n", "", ""},
      {"an empty value counts as 0", "Content-Length:\r\n\r\n", "", ""},
      {"a colon inside the value", "Content-Length: 1:2\r\n\r\n", "", ""},
      {"an empty line where the block should start", "\r\n{}", "", "a frame without Content-Length"},
      {"no Content-Length at all", "Content-Type: json\r\n\r\n{}", "", "a frame without Content-Length"},
      {"a negative length", "Content-Length: -1\r\n\r\n", "", "a frame without Content-Length"},
      {"the stream ends in the header block", "Content-Length: 2\r\n", "", "EOF"},
      {"the stream ends before any byte", "", "", "EOF"},
      {"the stream ends in a header line", "Content-Len", "", "EOF"},
      {"a short body", "Content-Length: 10\r\n\r\n12345", "", "unexpected EOF"},
      {"a missing body", "Content-Length: 10\r\n\r\n", "", "EOF"},
      {"a header line at the bound", std::string(maxHeaderLine - 1, 'x') + "\nContent-Length: 1\n\n.", ".", ""},
      {"a header line over the bound", big, "", "a header line longer than 65536 bytes"},
      {"a body over the bound", "Content-Length: 268435457\r\n\r\n", "",
       "a frame body of 268435457 bytes, over the limit of 268435456 bytes"},
      {"a length beyond 64 bits", "Content-Length: 99999999999999999999999\r\n\r\n", "",
       "a frame body over the limit of 268435456 bytes"},
      {"a negative length beyond 64 bits", "Content-Length: -99999999999999999999999\r\n\r\n", "",
       "a frame without Content-Length"},
  };
  // Read into a string, and as a view: into the reader's buffer when the body lies whole there
  // (the whole input in one read), else into the room given.
  for (bool asView : {false, true}) {
    // One byte per read puts a boundary at each position, also between CR and LF and between
    // header and body. 7 cuts the input at uneven places, and 1 << 20 is more than the longest
    // input here.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      for (const auto& c : cases) {
        testing::textStream in(c.input, chunk);
        // The buffer is much smaller than the 65536-byte header lines, so those rows must be put
        // together over several fills.
        bufReader reader(in, 4096);
        std::string body;
        // After a read as a view this may point into body or into the reader's buffer, so both
        // have to outlive the comparison below.
        std::string_view view;
        Error err = asView ? readFrame(reader, body, view) : readFrame(reader, body);
        if (!asView) view = body;
        // An empty expected error means the read must succeed. When it fails, only the error text
        // is compared and the contents of body are left open.
        if (c.err.empty()) {
          EXPECT_FALSE(err) << c.name << ": " << err.text();
          EXPECT_EQ(view, c.body) << c.name << (asView ? " (view)" : "");
        } else {
          EXPECT_EQ(err.text(), c.err) << c.name << " (chunk " << chunk << ")";
        }
      }
    }
  }
}

TEST(ReadFrame, FramesBackToBackAndLargeBodies) {
  std::string large(3 << 20, 'a');  // larger than the reading buffer
  // All three frames lie in one stream, so reading one must leave the bytes of the next in the
  // buffer. The first 65536-byte chunk already holds the whole first frame and the start of the
  // large one.
  std::string bytes = frameBytes("{\"a\":1}") + frameBytes(large) + frameBytes("");
  testing::textStream in(bytes, 1 << 16);
  bufReader reader(in, readBufferSize);
  std::string body;
  ASSERT_FALSE(readFrame(reader, body));
  EXPECT_EQ(body, "{\"a\":1}");
  ASSERT_FALSE(readFrame(reader, body));
  EXPECT_EQ(body, large);
  // body still holds the 3 MiB of the frame before, so a frame of length 0 has to clear it and not
  // merely add nothing.
  ASSERT_FALSE(readFrame(reader, body));
  EXPECT_EQ(body, "");
  // The stream ends exactly between two frames, which gives errEOF itself, so a reader can tell an
  // orderly end from a frame cut short.
  EXPECT_TRUE(readFrame(reader, body).is(errEOF));
}

TEST(FrameBytes, HeaderAndBody) {
  EXPECT_EQ(frameBytes("{}"), "Content-Length: 2\r\n\r\n{}");
  // The é takes two bytes in UTF-8, and with the two quotes that makes 4.
  EXPECT_EQ(frameBytes("\"é\""), "Content-Length: 4\r\n\r\n\"é\"");  // bytes, not characters
}

// ---- payload readers ----

TEST(ProgressOf, Cases) {
  // The rows fix which member wins. The value is the first number among done, progress and
  // current: {"progress":"3","current":4} gives 4, because the string "3" is passed over. The
  // total comes from total, or from count when total is null. The message skips empty texts and
  // values that are not strings. A payload that is neither a number nor a readable object gives
  // zeros and an empty message.
  struct testCase {
    std::string raw;
    double value, total;
    std::string message;
  } cases[] = {
      {"42", 42, 0, ""},
      {"2.5e1", 25, 0, ""},
      {"-3", -3, 0, ""},
      {"null", 0, 0, ""},
      {"{\"done\":3,\"total\":10,\"stage\":\"learning\"}", 3, 10, "learning"},
      {"{\"progress\":\"3\"}", 0, 0, ""},
      {"{\"progress\":\"3\",\"current\":4}", 4, 0, ""},
      {"{\"done\":1,\"progress\":2,\"current\":3}", 1, 0, ""},
      {"{\"count\":7,\"total\":null}", 0, 7, ""},
      {"{\"total\":5,\"count\":7}", 0, 5, ""},
      {"{\"message\":\"\",\"text\":\"from text\"}", 0, 0, "from text"},
      {"{\"message\":\"m\",\"stage\":\"s\",\"text\":\"t\"}", 0, 0, "m"},
      {"{\"message\":7,\"stage\":\"s\"}", 0, 0, "s"},
      {"{\"done\":1,\"done\":2}", 2, 0, ""},  // the last of duplicate members, as decoders take it
      {"{}", 0, 0, ""},
      {"\"50\"", 0, 0, ""},
      {"[1,2]", 0, 0, ""},
      {"true", 0, 0, ""},
      {"", 0, 0, ""},
      {"{\"done\":", 0, 0, ""},
  };
  for (const auto& c : cases) {
    progressInfo p = progressOf(c.raw);
    // Exact comparison of doubles is fine here, since the expected values are small whole numbers.
    EXPECT_EQ(p.value, c.value) << c.raw;
    EXPECT_EQ(p.total, c.total) << c.raw;
    EXPECT_EQ(p.message, c.message) << c.raw;
  }
}

TEST(LastLine, Cases) {
  struct testCase {
    // The result is the last line with something other than blanks in it, trimmed at both ends.
    // For "a\n  b  \n\n  \n" the two blank lines at the end are passed over and "  b  " becomes
    // "b". Text made of blanks alone gives an empty string.
    std::string in, want;
  } cases[] = {
      {"a\nb\n", "b"}, {"only", "only"},   {"  padded \t", "padded"}, {"a\n  b  \n\n  \n", "b"},
      {"", ""},        {" \n\t\n ", ""},   {"a\r\nb\r\n", "b"},      {"first\n\nlast line  ", "last line"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastLine(c.in), c.want) << c.in;
}

TEST(ParseInt64, Cases) {
  int64_t v = 0;
  EXPECT_TRUE(parseInt64("7", v));
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(parseInt64("-9223372036854775808", v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_TRUE(parseInt64("9223372036854775807", v));
  EXPECT_EQ(v, INT64_MAX);
  // The first of these is INT64_MAX + 1, which must be refused and not wrap round to a negative
  // number. The others show that the whole text has to be a plain decimal integer, with no blank,
  // fraction, hex prefix or exponent.
  for (const char* bad : {"9223372036854775808", "", "-", "7.0", " 7", "0x7", "1e3"}) {
    EXPECT_FALSE(parseInt64(bad, v)) << bad;
  }
}

// A result whose bytes came in before is not checked again; everything around it still is, and a
// body read so gives what a body read afresh gives.
TEST(DecodeIncoming, AKnownResultSparesOnlyItsOwnCheck) {
  struct testCase {
    // Many rows repeat the result of the first one and put the fault right behind it: a missing
    // brace, a stray x, a broken error member. The broken result comes twice in a row, so a failed
    // check must not be remembered as a good one. 1 followed by 12 would expose a match that stops
    // at a known prefix.
    std::string body;
    bool readable;
  } cases[] = {
      {R"({"id":1,"result":{"agents":"[{\"a\":true}]"}})", true},
      {R"({"id":2, "result" : {"agents":"[{\"a\":true}]"} })", true},
      {R"({"id":3,"result":{"agents":"[{\"a\":true}]"})", false},
      {R"({"id":4,"result":{"agents":"[{\"a\":true}]"}x})", false},
      {R"({"id":5,"result":{"agents":"[{\"a\":true}]"},"error":[}})", false},
      {R"({"id":6,"result":{"agents":"[{\"a\":true}]"}})", true},
      {R"({"id":7,"result":{"agents":}})", false},
      {R"({"id":8,"result":{"agents":}})", false},
      {R"({"id":9,"result":1})", true},
      {R"({"id":10,"result":12})", true},
      // Replies as the engine writes them, which are read the short way.
      {R"({"id":11,"jsonrpc":"2.0","result":{"agents":"[{\"a\":true}]"}})", true},
      {R"({"id":12,"jsonrpc":"2.0","result":{"agents":"[{\"a\":true}]"}x})", false},
      {R"({"id":13,"jsonrpc":"2.0","result":{"agents":"[{\"a\":true}]"}{}})", false},
      {R"({"id":14,"jsonrpc":"2.0","result":{"agents":}})", false},
      {R"({"id":15,"jsonrpc":"2.0","result":"a\u00e9"})", true},
      {R"({"id":16,"jsonrpc":"2.0","result": 1 })", true},
      {R"({"id":017,"jsonrpc":"2.0","result":1})", false},
      {R"({"id":-18,"jsonrpc":"2.0","result":1})", true},
      {R"({"id":19,"jsonrpc":"2.0","result":})", false},
      {R"({"id":20,"jsonrpc":"2.0","result":1,"error":null})", true},
  };
  // One store serves all the rows, so their order matters: later rows meet results that earlier
  // ones brought in.
  recentResults known;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Three readings of each body: fresh without the store, again with it, and general by the
    // longer way.
    incomingMessage fresh, again, general;
    EXPECT_EQ(decodeIncoming(c.body, fresh), c.readable);
    EXPECT_EQ(decodeIncoming(c.body, again, &known), c.readable);
    // The fields are compared for unreadable bodies too, so both readings must leave the same
    // contents behind after a failure.
    EXPECT_EQ(again.id, fresh.id);
    EXPECT_EQ(again.result, fresh.result);
    // A leading blank keeps the body off the short way: both ways read the same.
    const std::string spaced = " " + c.body;  // the message's views point into it
    EXPECT_EQ(decodeIncoming(spaced, general), c.readable);
    EXPECT_EQ(general.id, fresh.id);
    EXPECT_EQ(general.hasID, fresh.hasID);
    EXPECT_EQ(general.result, fresh.result);
  }
}

// ---- the connection ----

TEST(SidecarConn, RequestsAreFramedWithIdsFromOne) {
  connPair p;
  json::Value params = json::Value::map();
  params.set("b", "<&>").set("a", 1);
  auto first = callAsync(*p.conn, "tools.call", params);
  EXPECT_EQ(p.peer->readBody(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"tools.call\",\"params\":{\"a\":1,\"b\":\"\\u003c\\u0026\\u003e\"}}");
  p.peer->reply(1, "{\"ok\": true}");
  auto out = first.get();
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.result, "{\"ok\": true}");  // raw, byte for byte

  // A null value is still written, as "params":null, and not left out.
  auto second = callAsync(*p.conn, "x", json::Value());
  EXPECT_EQ(p.peer->readBody(), "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":null}");
  p.peer->send("{\"id\":2}");  // a reply without a result gives an empty one
  out = second.get();
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.result, "");

  // A method name that needs escaping is written as the encoder writes a string.
  auto third = callAsync(*p.conn, "tools.call\"<", json::Value());
  EXPECT_EQ(p.peer->readBody(), "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"tools.call\\\"\\u003c\",\"params\":null}");
  p.peer->reply(3, "1");
  EXPECT_FALSE(third.get().err);
}

TEST(SidecarConn, ConcurrentCallersGetTheirOwnInterleavedReplies) {
  connPair p;
  constexpr int n = 16;
  std::vector<std::future<testing::callOutcome>> calls;
  for (int i = 0; i < n; i++) {
    json::Value params = json::Value::map();
    params.set("caller", i);
    calls.push_back(callAsync(*p.conn, "echo", params));
  }
  // The calls run at the same time, so caller i need not get id i + 1. The pairs are taken from
  // the requests as they arrive.
  std::vector<std::pair<int64_t, int64_t>> seen;  // (request id, caller)
  for (int i = 0; i < n; i++) {
    json::Value m = p.peer->readMessage();
    seen.emplace_back(*m.get("id")->asInt64(), *m.get("params")->get("caller")->asInt64());
  }
  std::vector<int64_t> ids;
  for (auto& s : seen) ids.push_back(s.first);
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < n; i++) EXPECT_EQ(ids[i], i + 1);  // each id once, from 1
  // Answer in reverse order, with a progress notification for every other one in between.
  std::reverse(seen.begin(), seen.end());
  // Each reply names its caller in the result, which lets the check below notice a reply handed to
  // the wrong call.
  for (auto& [id, caller] : seen) {
    p.peer->reply(id, "{\"caller\":" + std::to_string(caller) + "}");
  }
  for (int i = 0; i < n; i++) {
    auto out = calls[i].get();
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.result, "{\"caller\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(p.conn->pendingCount(), 0u);
}

TEST(SidecarConn, OddRepliesAreSkippedOrDroppedAndTheConnectionStays) {
  connPair p;
  std::vector<std::string> progress;
  std::mutex mu;
  // This runs on the connection's reading task and not on the test's thread, hence the lock.
  auto fn = [&](const std::string& raw) {
    std::lock_guard<std::mutex> g(mu);
    progress.push_back(raw);
  };
  auto call = callAsync(*p.conn, "m", json::Value::object(), fn);
  p.peer->readBody();
  // Each bad message here is still a complete frame, so the reader knows where the next one starts
  // and loses only that message. Call 1 stays pending through all of them.
  p.peer->send("not json");
  p.peer->send("{\"id\":\"1\",\"result\":\"string id\"}");                // skipped
  p.peer->send("{\"id\":1.5,\"result\":\"fraction id\"}");                // skipped
  p.peer->send("{\"id\":99,\"result\":\"unknown id\"}");                  // dropped
  p.peer->send("[1,2]");                                                  // not an object
  p.peer->send("{\"id\":1,\"error\":\"not an object\"}");                  // skipped
  p.peer->send("{\"id\":1,\"error\":{\"code\":\"x\",\"message\":\"m\"}}");  // skipped
  // A notification that carries an id is a notification: it neither answers nor is answered.
  p.peer->send("{\"id\":1,\"method\":\"$/progress\",\"params\":{\"token\":1,\"value\":5}}");
  // A null error counts as no error, so this is the reply that ends the call.
  p.peer->send("{\"id\":1,\"error\":null,\"result\":{\"fine\":1}}");
  auto out = call.get();
  EXPECT_FALSE(out.err) << out.err.text();
  EXPECT_EQ(out.result, "{\"fine\":1}");
  // No lock is needed for this read: the call has returned, and its progress function does not run
  // after that.
  EXPECT_EQ(progress, std::vector<std::string>{"5"});
  EXPECT_TRUE(p.conn->usable());

  // Nothing was sent back for the notification with an id: the next frame is the next request.
  auto next = callAsync(*p.conn, "n");
  EXPECT_EQ(*p.peer->readMessage().get("id")->asInt64(), 2);
  p.peer->reply(2, "null");
  EXPECT_EQ(next.get().result, "null");
}

TEST(SidecarConn, ErrorRepliesCarryTheirRpcError) {
  connPair p;
  auto call = callAsync(*p.conn, "app.callTool");
  p.peer->readBody();
  // With both members present the error wins, and the result comes back empty. The data member is
  // handed on as raw JSON text.
  p.peer->send("{\"id\":1,\"result\":{\"ignored\":true},\"error\":{\"code\":-32050,\"message\":\"not running\",\"data\":{\"app\":\"explorer\"}}}");
  auto out = call.get();
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.text(), "not running");
  ASSERT_NE(out.err.rpc(), nullptr);
  EXPECT_EQ(out.err.rpc()->Code, -32050);
  EXPECT_EQ(out.err.rpc()->Data, "{\"app\":\"explorer\"}");
  EXPECT_EQ(out.result, "");
  EXPECT_TRUE(p.conn->usable());
}

TEST(SidecarConn, MalformedHeaderFailsEveryPendingCallWithTheWrappedReason) {
  connPair p;
  auto a = callAsync(*p.conn, "a");
  auto b = callAsync(*p.conn, "b");
  // Both requests must be out before the connection breaks. A call whose request never went out
  // would hear errNotSent instead of the reason checked below.
  p.peer->readBody();
  p.peer->readBody();
  // An empty line ends a header block that named no length. The reader then cannot tell where the
  // next frame begins, so the whole connection fails and not just one message.
  p.peer->sendRaw("\r\n");
  for (auto* f : {&a, &b}) {
    auto out = f->get();
    EXPECT_EQ(out.err.text(), "the connection to the engine service closed: a frame without Content-Length");
    // The text wraps the reader's reason, while is() still finds errConnClosed, so callers need
    // not compare texts.
    EXPECT_TRUE(out.err.is(errConnClosed));
  }
  EXPECT_FALSE(p.conn->usable());
  EXPECT_EQ(p.conn->pendingCount(), 0u);
  // The connection closed its stream.
  EXPECT_EQ(p.peer->readToEnd(), "");
}

TEST(SidecarConn, EndOfStreamFailsPendingCalls) {
  connPair p;
  auto a = callAsync(*p.conn, "a");
  p.peer->readBody();
  // The header promises 9 bytes and 5 arrive, which gives "unexpected EOF". The second connection
  // below ends between frames and gives "EOF".
  p.peer->sendRaw("Content-Length: 9\r\n\r\n{\"id\"");  // a frame cut short
  p.peer->close();
  auto out = a.get();
  EXPECT_EQ(out.err.text(), "the connection to the engine service closed: unexpected EOF");
  EXPECT_TRUE(out.err.is(errConnClosed));

  connPair q;
  auto b = callAsync(*q.conn, "b");
  q.peer->readBody();
  q.peer->close();
  EXPECT_EQ(b.get().err.text(), "the connection to the engine service closed: EOF");
}

TEST(SidecarConn, AFrameOverTheBodyBoundFailsTheConnection) {
  connPair p;
  auto a = callAsync(*p.conn, "a");
  p.peer->readBody();
  // This length fits in 64 bits, so the error can name it. No body follows, so the call can only
  // end if the header alone is enough to refuse the frame.
  p.peer->sendRaw("Content-Length: 999999999999\r\n\r\n");
  auto out = a.get();
  EXPECT_EQ(out.err.text(),
            "the connection to the engine service closed: a frame body of 999999999999 bytes, over the limit of "
            "268435456 bytes");
}

TEST(SidecarConn, AfterFailCallsAreNotSentAndTheFirstReasonStays) {
  connPair p;
  auto a = callAsync(*p.conn, "a");
  p.peer->readBody();
  // An error given to fail() reaches the pending call as it is, without the "connection closed"
  // text that the reading side puts in front.
  p.conn->fail(Error("first"));
  p.conn->fail(Error("second"));
  EXPECT_EQ(a.get().err.text(), "first");
  EXPECT_EQ(p.conn->closedReason().text(), "first");

  std::string result;
  // The call returns at once with errNotSent, which tells the caller that the engine has not seen
  // this request.
  Error err = p.conn->call({}, "b", json::Value::object(), nullptr, result);
  EXPECT_TRUE(err.is(errNotSent));
  EXPECT_EQ(err.text(), "the request was not sent");
  EXPECT_EQ(p.peer->readToEnd(), "");  // nothing written after the first request
}

TEST(SidecarConn, CancellingWritesOneCancelNotificationAndLeavesThePendingTableAtOnce) {
  connPair p;
  std::atomic<int> progressCalls{0};
  cancelPair c = makeCancel();
  auto call = callAsync(*p.conn, "slow", json::Value::object(),
                        [&](const std::string&) { progressCalls++; }, c.token);
  p.peer->readBody();
  c.cancel();
  // The call returns on the cancel alone; the peer has not answered at this point.
  auto out = call.get();
  EXPECT_TRUE(out.err.is(errCancelled));
  EXPECT_EQ(p.peer->readBody(), "{\"jsonrpc\":\"2.0\",\"method\":\"$/cancelRequest\",\"params\":{\"id\":1}}");
  // Nothing is left behind that points into the ended call, before the engine has said anything.
  EXPECT_EQ(p.conn->pendingCount(), 0u);

  // Progress for the returned call goes nowhere; its late reply is dropped.
  p.peer->send("{\"jsonrpc\":\"2.0\",\"method\":\"$/progress\",\"params\":{\"token\":1,\"value\":1}}");
  p.peer->send("{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32800,\"message\":\"cancelled\"}}");
  // This second call acts as a barrier. Frames are handled in order, so once its reply is in, the
  // stray progress and the late reply before it have been dealt with and the counts below are
  // final.
  auto sync = callAsync(*p.conn, "sync");
  // The id is 2: the cancel notification used none, and the id of the cancelled call is not given
  // out again.
  EXPECT_EQ(*p.peer->readMessage().get("id")->asInt64(), 2);
  p.peer->reply(2, "1");
  EXPECT_FALSE(sync.get().err);
  EXPECT_EQ(p.conn->pendingCount(), 0u);
  EXPECT_EQ(progressCalls.load(), 0);
  EXPECT_TRUE(p.conn->usable());
}

// A frame's Content-Length counts every part, so every part goes out, however many.
TEST(SidecarConn, FramesOfManyPartsGoOutWhole) {
  connPair p;
  for (size_t count : {size_t{1}, size_t{7}, size_t{8}, size_t{20}}) {
    std::vector<std::string> texts;
    std::string joined;
    for (size_t i = 0; i < count; i++) {
      texts.push_back("part" + std::to_string(i) + ";");
      joined += texts.back();
    }
    // The views are taken only when texts is full. Growing the vector moves its strings, and views
    // taken earlier could then point at freed memory.
    std::vector<std::string_view> parts(texts.begin(), texts.end());
    ASSERT_FALSE(p.conn->writeParts(parts.data(), parts.size()));
    EXPECT_EQ(p.peer->readBody(), joined) << count << " parts";
  }
}

TEST(SidecarConn, DeadlineGivesTheTokensError) {
  connPair p;
  // The peer never replies, so the deadline is the only thing that can end this call.
  cancelPair d = withDeadline(std::chrono::milliseconds(1));
  std::string result;
  Error err = p.conn->call(d.token, "slow", json::Value::object(), nullptr, result);
  EXPECT_TRUE(err.is(errDeadline));
  // The request itself is still waiting to be read and comes first; the cancel notification
  // follows it.
  p.peer->readBody();
  EXPECT_EQ(p.peer->readBody(), "{\"jsonrpc\":\"2.0\",\"method\":\"$/cancelRequest\",\"params\":{\"id\":1}}");
}

TEST(SidecarConn, ParamsThatCannotBeEncodedLeaveTheConnectionAlone) {
  connPair p;
  json::Value params = json::Value::map();
  // JSON has no form for NaN, so encoding fails before an id is taken or a byte is written.
  params.set("x", std::nan(""));
  std::string result;
  Error err = p.conn->call({}, "m", params, nullptr, result);
  EXPECT_TRUE(err);
  // errNotSent would suggest that another try elsewhere could work, but these params would fail to
  // encode there too.
  EXPECT_FALSE(err.is(errNotSent));
  EXPECT_TRUE(p.conn->usable());
  auto next = callAsync(*p.conn, "n");
  EXPECT_EQ(*p.peer->readMessage().get("id")->asInt64(), 1);  // no id was used up
  p.peer->reply(1, "{}");
  EXPECT_FALSE(next.get().err);
}

TEST(SidecarConn, AFailedWriteGivesNotSentAndFailsTheConnection) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The first request gets through this stream, and the write after it fails with a broken pipe.
  auto stream = std::make_shared<testing::failingWrites>(sv[0], 1);
  auto conn = newSidecarConn(stream);
  testing::enginePeer peer(sv[1]);
  auto waiting = callAsync(*conn, "waiting");
  // Reading the first request here makes sure that the failing write belongs to the second call.
  peer.readBody();
  std::string result;
  Error err = conn->call({}, "m", json::Value::object(), nullptr, result);
  // The two calls hear different things. The one whose write failed gets errNotSent; the one
  // already sent gets the reason for the close, since the engine may have acted on it.
  EXPECT_TRUE(err.is(errNotSent));
  auto out = waiting.get();
  EXPECT_EQ(out.err.text(), "the connection to the engine service closed: write: Broken pipe");
  EXPECT_TRUE(out.err.is(errConnClosed));
  EXPECT_FALSE(conn->usable());
}

TEST(SidecarConn, ARequestThatWaitedAndNeverWentOutHearsNotSent) {
  // The engine reads nothing: the first request goes out in part and the rest of it waits, the
  // second waits behind it whole. When the connection ends, the one that never went out may be
  // sent again elsewhere; the other one hears why.
  connPair p;
  json::Value big = json::Value::map();
  // 8 MiB is meant to be more than the socket takes in while nobody reads, so the write stops part
  // way and the next request has to queue behind it.
  big.set("data", std::string(size_t{8} << 20, 'x'));
  auto started = callAsync(*p.conn, "big", big);
  // "Content-Length: " is 16 bytes long. Once they arrive, the big request has begun to go out,
  // and the small one can only come after it.
  EXPECT_EQ(p.peer->readBytes(16), "Content-Length: ");
  auto waiting = callAsync(*p.conn, "small");
  // The second call gives no sign at the peer, because its bytes are stuck. The test therefore
  // polls the pending table, with a limit so that a fault ends in a failed check and not in a
  // hang.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (p.conn->pendingCount() < 2 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  ASSERT_EQ(p.conn->pendingCount(), 2u);
  p.conn->fail(Error("the test ends the connection"));
  auto unsent = waiting.get();
  EXPECT_TRUE(unsent.err.is(errNotSent)) << unsent.err.text();
  // The first hears why, unless the end cut its first write short: then it was not sent either.
  Error first = started.get().err;
  EXPECT_TRUE(first.text() == "the test ends the connection" || first.is(errNotSent)) << first.text();
}

// ---- notifications ----

struct progressLog {
  std::mutex mu;
  std::vector<std::string> items;
  // The returned function holds a pointer to this log, so the log must outlive the call that
  // reports to it.
  progressFn fn() {
    return [this](const std::string& raw) {
      std::lock_guard<std::mutex> g(mu);
      items.push_back(raw);
    };
  }
};

TEST(SidecarConn, NotificationsReachTheRightCall) {
  connPair p;
  progressLog one, two;
  auto a = callAsync(*p.conn, "a", json::Value::object(), one.fn());
  // Reading this request before b starts fixes the ids: a is 1 and b is 2, the tokens used below.
  p.peer->readBody();
  auto b = callAsync(*p.conn, "b", json::Value::object(), two.fn());
  p.peer->readBody();
  auto note = [&](std::string_view method, std::string_view params) {
    p.peer->send("{\"jsonrpc\":\"2.0\",\"method\":\"" + std::string(method) + "\",\"params\":" + std::string(params) + "}");
  };
  // The value is passed on byte for byte, with the double blank inside it kept.
  note("$/progress", "{\"token\":1,\"value\":{\"done\":3,  \"total\":10}}");
  // A token may also be a string that holds an integer: "2" reaches call 2.
  note("$/progress", "{\"token\":\"2\",\"value\":42}");
  note("$/progress", "{\"token\":\"\\\"1\\\"\",\"value\":7}");  // escaped quotes stay: ignored
  note("$/progress", "{\"token\":1}");                          // no value: an empty payload
  note("$/progress", "{\"token\":\"x\",\"value\":1}");            // not a number: ignored
  note("$/progress", "{\"token\":1.0,\"value\":1}");              // not an integer: ignored
  note("$/progress", "{\"token\":3,\"value\":1}");                // no such call: ignored
  note("$/progress", "{\"value\":1}");                            // no token: ignored
  // Log text is cut down to its last line with content and wrapped as a message, so "a\nb\n"
  // reaches call 2 as {"message":"b"}.
  note("$/log", "{\"token\":2,\"text\":\"a\\nb\\n\"}");
  note("$/log", "{\"token\":2,\"text\":\"  \\n \"}");               // blank: nothing
  note("$/log", "{\"token\":2,\"text\":5}");                       // wrong type: treated as empty
  // Without a stage the fixed text stands alone, with the blank after its colon. With one, as in
  // the next note, the stage is trimmed and its < and > are escaped.
  note("$/queue", "{\"token\":1}");
  note("$/queue", "{\"token\":1,\"stage\":\"  2 jobs ahead <of> you \"}");
  note("$/queue", "7");                                           // params not an object: no token
  note("$/unknown", "{\"token\":1,\"value\":1}");
  // The replies follow the notifications on the same stream, so the notes have been handled by the
  // time the calls return and the logs can be compared without a lock.
  p.peer->reply(1, "1");
  p.peer->reply(2, "2");
  a.get();
  b.get();
  EXPECT_EQ(one.items, (std::vector<std::string>{"{\"done\":3,  \"total\":10}", "",
                                                 "{\"message\":\"Waiting for the engine: \"}",
                                                 "{\"message\":\"Waiting for the engine: 2 jobs ahead \\u003cof\\u003e you\"}"}));
  EXPECT_EQ(two.items, (std::vector<std::string>{"42", "{\"message\":\"b\"}"}));
}

TEST(SidecarConn, NotificationForACallWithoutProgressHasNoEffect) {
  connPair p;
  auto a = callAsync(*p.conn, "handshake");
  p.peer->readBody();
  // The token matches a live call that gave no progress function, so the reader must check for one
  // before calling it.
  p.peer->send("{\"method\":\"$/progress\",\"params\":{\"token\":1,\"value\":1}}");
  p.peer->reply(1, "{}");
  EXPECT_FALSE(a.get().err);
}

TEST(SidecarConn, RefusalFailsTheConnectionWithItsReason) {
  connPair p;
  auto a = callAsync(*p.conn, "a");
  p.peer->readBody();
  p.peer->send("{\"jsonrpc\":\"2.0\",\"method\":\"$/refused\",\"params\":{\"reason\":\"this router's signature is not valid\"}}");
  auto out = a.get();
  EXPECT_EQ(out.err.text(), "this router's signature is not valid");
  // A refusal is kept apart from a lost connection: the pending call gets the engine's bare
  // reason, and errConnClosed does not match it.
  EXPECT_FALSE(out.err.is(errConnClosed));
  EXPECT_FALSE(p.conn->usable());
  std::string result;
  EXPECT_TRUE(p.conn->call({}, "b", json::Value::object(), nullptr, result).is(errNotSent));
}

TEST(SidecarConn, ReplacementKeepsTheConnectionForCallsInFlight) {
  // The capture starts before the connection does, so the log line written while the notification
  // is handled cannot be missed.
  testing::logCapture log;
  connPair p;
  auto a = callAsync(*p.conn, "a");
  p.peer->readBody();
  p.peer->send("{\"jsonrpc\":\"2.0\",\"method\":\"$/engineReplaced\"}");
  p.peer->reply(1, "\"still answered\"");
  auto out = a.get();
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.result, "\"still answered\"");
  // Usable and closed are separate states here. The connection takes no new calls, yet it has no
  // closing reason because it is still open for the replies it owes.
  EXPECT_FALSE(p.conn->usable());
  EXPECT_FALSE(p.conn->closedReason());
  EXPECT_EQ(log.count("the engine service is being replaced by a newer one"), 1);
}

TEST(SidecarConn, ProgressFunctionIsNeverRunningAfterCallReturns) {
  // The call is cancelled while its progress function runs on the reading task: the call may only
  // return once that function has finished.
  connPair p;
  std::mutex mu;
  std::condition_variable cv;
  // All three flags are guarded by mu. entered tells the test that the function is running,
  // release lets it go on, and finished is set as its last step.
  bool entered = false, release = false, finished = false;
  cancelPair c = makeCancel();
  auto call = callAsync(*p.conn, "a", json::Value::object(),
                        [&](const std::string&) {
                          std::unique_lock<std::mutex> lock(mu);
                          entered = true;
                          cv.notify_all();
                          // The wait gives up mu while it blocks; without that the releasing
                          // thread could never set the flag.
                          cv.wait(lock, [&] { return release; });
                          finished = true;
                        },
                        c.token);
  p.peer->readBody();
  p.peer->send("{\"method\":\"$/progress\",\"params\":{\"token\":1,\"value\":1}}");
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // The function is now held inside its wait, so the cancel arrives in the middle of it. It uses
  // this test's locals by reference, which shows why a call must not return while its function
  // still runs.
  c.cancel();
  // The call cannot return yet; let the progress function finish and check it had.
  std::thread releaser([&] {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  });
  auto out = call.get();
  releaser.join();
  EXPECT_TRUE(out.err.is(errCancelled));
  std::lock_guard<std::mutex> lock(mu);
  // This reads the flag after get() has returned, so it holds only if the function ran to its end
  // before then.
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tovra
