/*
 * Tests how sidecarClient makes, shares, drops and replaces its connection to the engine. In most
 * tests peerDialer takes the place of the real dial: each dial makes a socket pair, the client
 * gets one end, and the test plays the engine on the other. A call therefore runs on its own
 * thread while the test takes the peer with next(), answers the handshake, and then answers the
 * request; without those answers the call would not return. The number of dials shows whether a
 * connection was kept or made anew, and the error texts are the sentences a caller gets to read.
 * The last test runs the same paths against the engine double over a real socket.
 */
#include "engine/sidecar_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "base/format.h"
#include "dev-engine/dev_engine.h"
#include "engine/peer.h"
#include "engine/pipe.h"
#include "os/home.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tovra {
namespace {

using testing::callAsync;
using testing::enginePeer;

// A dial that makes a socket pair per connection and hands the engine's end to the test.
class peerDialer {
 public:
  // How the router's end is wrapped; a plain socket stream unless set.
  std::function<std::shared_ptr<byteStream>(int fd, int dialNumber)> wrap;
  // When set, each dial waits until `release` is called.
  bool hold = false;

  // The function holds a pointer to this object, so the dialer has to outlive the client. The
  // tests declare it first, and it is then destroyed last.
  dialFn fn() {
    return [this](std::shared_ptr<byteStream>& out) {
      std::unique_lock<std::mutex> lock(mu_);
      // Counted and announced before the wait below, so that waitForDials() can see a dial that is
      // still being held.
      int n = ++dials_;
      cv_.notify_all();
      // Waiting gives up the mutex, which is what lets release() and dials() in meanwhile. With
      // hold unset the condition is true at once and the dial goes straight on.
      cv_.wait(lock, [&] { return !hold || released_; });
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return Error::sys(errno, "socketpair");
      // The first dial has number 1, so a test can give the first connection a faulty stream and
      // later ones a good one.
      out = wrap ? wrap(sv[0], n) : std::make_shared<fdStream>(sv[0]);
      // The peer takes over the engine's end of the pair and waits in the queue until next()
      // fetches it, so a test may ask before or after the dial.
      peers_.push_back(std::make_unique<enginePeer>(sv[1]));
      cv_.notify_all();
      return Error();
    };
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    // Stays set, so dials made after the release do not wait either.
    released_ = true;
    cv_.notify_all();
  }
  void waitForDials(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns once n dials have begun; a held one has no peer yet, so next() may still block.
    cv_.wait(lock, [&] { return dials_ >= n; });
  }
  bool waitForDials(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    // False when the time runs out, for tests in which a missing dial is the very failure looked
    // for and must not hang the run.
    return cv_.wait_for(lock, limit, [&] { return dials_ >= n; });
  }
  // The engine's end of the next dialled connection (waits for it).
  std::unique_ptr<enginePeer> next() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !peers_.empty(); });
    // Peers come out in the order of the dials and belong to the caller from then on. A test that
    // wants the second connection has to fetch the first one before it.
    auto p = std::move(peers_.front());
    peers_.pop_front();
    return p;
  }
  int dials() {
    std::lock_guard<std::mutex> lock(mu_);
    return dials_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int dials_ = 0;
  bool released_ = false;
  std::deque<std::unique_ptr<enginePeer>> peers_;
};

// Answers the handshake that a new connection starts with; gives its params.
json::Value shakeHands(enginePeer& peer, std::string_view engine = "5.0.1") {
  // Blocks until the client has written its first message, which must be the handshake: the client
  // sends a call's own request only after this reply.
  json::Value m = peer.readMessage();
  EXPECT_EQ(m.get("method")->str(), "handshake");
  peer.reply(*m.get("id")->asInt64(),
             "{\"protocol\":\"0.33\",\"engine\":\"" + std::string(engine) + "\",\"pid\":4242,\"peer\":{\"signed\":true}}");
  return *m.get("params");
}

// Reads the next request, checks its method, and gives its id.
int64_t expectRequest(enginePeer& peer, std::string_view method) {
  json::Value m = peer.readMessage();
  EXPECT_EQ(m.get("method")->str(), method);
  // Fits requests only. A notification such as $/cancelRequest carries no id, so tests read those
  // with readMessage() or readBody().
  return *m.get("id")->asInt64();
}

TEST(SidecarClient, HandshakeParamsAndLogLine) {
  testing::logCapture log;
  peerDialer dialer;
  sidecarClient client(dialer.fn());
  auto call = callAsync(client, "tools.call");
  auto peer = dialer.next();
  json::Value m = peer->readMessage();
  // Ids count up from 1 on each connection and the handshake takes the first, so the first real
  // request has id 2.
  EXPECT_EQ(m.get("id")->raw(), "1");
  // Compared as raw text, which also fixes the order of the members. The client runs inside the
  // test process, so the parent it reports is the test's own parent.
  EXPECT_EQ(m.get("params")->raw(), format("{\"client\":{\"name\":\"tovra MCP router\",\"parentPid\":%d,\"version\":"
                                           "\"%s\"},\"protocol\":\"0.33\"}",
                                           static_cast<int64_t>(getppid()), routerVersion));
  // The unknown member "extra" must not disturb the reading; the others turn up in the log line
  // checked at the end.
  peer->reply(1, "{\"protocol\":\"0.33\",\"engine\":\"5.0.1\",\"pid\":4242,\"peer\":{\"signed\":true},\"extra\":[1]}");
  peer->reply(expectRequest(*peer, "tools.call"), "{\"text\":\"done\"}");
  auto out = call.get();
  EXPECT_FALSE(out.err) << out.err.text();
  EXPECT_EQ(out.result, "{\"text\":\"done\"}");
  EXPECT_EQ(log.count("connected to the engine service in "), 1);
  EXPECT_EQ(log.count(" ms: engine 5.0.1, protocol 0.33, pid 4242, this router signed true"), 1);
}

TEST(SidecarClient, HandshakeResultMembersAreOptional) {
  testing::logCapture log;
  peerDialer dialer;
  sidecarClient client(dialer.fn());
  auto call = callAsync(client, "m");
  auto peer = dialer.next();
  // Each member has the wrong type here, and the reply is still a success. In the log a wrong type
  // reads like an absent member: empty text, pid 0 and signed false.
  peer->reply(expectRequest(*peer, "handshake"), "{\"engine\":7,\"pid\":\"x\",\"peer\":[]}");
  peer->reply(expectRequest(*peer, "m"), "1");
  EXPECT_FALSE(call.get().err);
  EXPECT_EQ(log.count("ms: engine , protocol , pid 0, this router signed false"), 1);
}

// Code -32010 means that the engine itself turns agents away, and its message gets a sentence of
// its own. Another code, such as -32601, is reported as a connection that could not be made.
TEST(SidecarClient, HandshakeErrors) {
  struct testCase {
    std::string reply;
    std::string want;
  } cases[] = {
      {"{\"code\":-32010,\"message\":\"this engine is older than 7.1 and serves no agents\"}",
       "The tovra engine on this machine cannot serve agents: this engine is older than 7.1 and serves no agents"},
      {"{\"code\":-32601,\"message\":\"method not found\"}", "Could not connect to the tovra engine service: method not found"},
  };
  for (const auto& c : cases) {
    peerDialer dialer;
    sidecarClient client(dialer.fn());
    auto call = callAsync(client, "app.callTool");
    auto peer = dialer.next();
    int64_t id = expectRequest(*peer, "handshake");
    peer->send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"error\":" + c.reply + "}");
    auto out = call.get();
    EXPECT_EQ(out.err.text(), c.want);
    // Plain sentences: the handshake's error code must not pass for the call's own.
    EXPECT_EQ(out.err.rpc(), nullptr);
    // Reading ends only when the client closes its end, so returning at all proves the close, and
    // the empty text proves that the call's own request was never sent on this connection.
    EXPECT_EQ(peer->readToEnd(), "");  // the failed connection was closed

    // The next call dials again.
    auto again = callAsync(client, "m");
    auto second = dialer.next();
    shakeHands(*second);
    second->reply(expectRequest(*second, "m"), "2");
    EXPECT_FALSE(again.get().err);
    EXPECT_EQ(dialer.dials(), 2);
  }
}

TEST(SidecarClient, HandshakeTimeLimit) {
  peerDialer dialer;
  // The peer reads the handshake and leaves it unanswered, so the 30 ms limit runs out. The client
  // first cancels the handshake by its id, 1, and then closes the connection, and the peer must
  // see both in that order.
  sidecarClient client(dialer.fn(), std::chrono::milliseconds(30));
  auto call = callAsync(client, "m");
  auto peer = dialer.next();
  expectRequest(*peer, "handshake");
  EXPECT_EQ(call.get().err.text(), "Could not connect to the tovra engine service: context deadline exceeded");
  EXPECT_EQ(peer->readBody(), "{\"jsonrpc\":\"2.0\",\"method\":\"$/cancelRequest\",\"params\":{\"id\":1}}");
  EXPECT_EQ(peer->readToEnd(), "");
}

// An error from the dial reaches the caller as it is, without the "Could not connect" sentence
// that a failed handshake gets, because its text already tells the user what to do. Two calls make
// two dials, so a failure is not remembered.
TEST(SidecarClient, DialErrorIsGivenUnchanged) {
  const Error notInstalled("tovra's engine is not installed on this machine (looked in /x/tools). Install ...");
  int dials = 0;
  sidecarClient client([&](std::shared_ptr<byteStream>&) {
    dials++;
    return notInstalled;
  });
  std::string result;
  Error err = client.call({}, "m", json::Value::object(), nullptr, result);
  EXPECT_TRUE(err.is(notInstalled));
  EXPECT_EQ(err.text(), notInstalled.text());
  err = client.call({}, "m", json::Value::object(), nullptr, result);
  EXPECT_EQ(dials, 2);  // no connection was kept
}

// A stream whose writes throw, as when memory runs out under them.
class throwingWrites : public byteStream {
 public:
  explicit throwingWrites(int fd) : inner_(fd) {}
  Error read(char* buf, size_t size, size_t& got) override { return inner_.read(buf, size, got); }
  // Reading and closing go on working; just the write throws, so the exception comes up in the
  // middle of sending the handshake.
  Error write(std::string_view) override { throw std::bad_alloc(); }
  void close() override { inner_.close(); }

 private:
  fdStream inner_;
};

// A call on a thread of its own that the test waits for with a limit, so that a call that never
// ends fails the test rather than holding it.
struct boundedCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  testing::callOutcome out;

  static std::shared_ptr<boundedCall> start(sidecarClient& client, std::string method) {
    // Both the thread and the test own this state, so it stays valid for the thread when the test
    // has stopped waiting.
    auto c = std::make_shared<boundedCall>();
    std::thread([c, &client, method] {
      testing::callOutcome out;
      // An exception that left the thread's function would end the whole program, so it is turned
      // into an error that the test can compare.
      try {
        out.err = client.call({}, method, json::Value::object(), nullptr, out.result);
      } catch (const std::exception& e) {
        out.err = Error(std::string("the call threw: ") + e.what());
      }
      // The outcome is stored together with done under the mutex, so a test may read out without a
      // lock once wait() has given true.
      std::lock_guard<std::mutex> guard(c->mu);
      c->out = out;
      c->done = true;
      c->cv.notify_all();
    }).detach();
    return c;
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [this] { return done; });
  }
};

// A connect that throws still lands: the call that made it hears why, and the next call dials
// again instead of waiting for a connect that will never end.
TEST(SidecarClient, AConnectThatThrowsLetsTheNextCallDialAgain) {
  peerDialer dialer;
  dialer.wrap = [](int fd, int n) -> std::shared_ptr<byteStream> {
    // The first connection fails at its first write, which is the handshake.
    if (n == 1) return std::make_shared<throwingWrites>(fd);
    return std::make_shared<fdStream>(fd);
  };
  sidecarClient client(dialer.fn());
  auto first = boundedCall::start(client, "first");
  ASSERT_TRUE(first->wait());
  EXPECT_EQ(first->out.err.text(), "Could not connect to the tovra engine service: the request was not sent");

  auto second = boundedCall::start(client, "second");
  // Bounded, because the failure looked for is a second call that waits forever for the first
  // connect; then no second dial would ever come.
  ASSERT_TRUE(dialer.waitForDials(2, std::chrono::seconds(10))) << "the second call waits for the first connect";
  dialer.next();  // the first connection's engine end
  auto peer = dialer.next();
  shakeHands(*peer);
  peer->reply(expectRequest(*peer, "second"), "2");
  ASSERT_TRUE(second->wait());
  EXPECT_FALSE(second->out.err) << second->out.err.text();
  EXPECT_EQ(second->out.result, "2");
}

TEST(SidecarClient, ConcurrentFirstCallsMakeOneConnection) {
  peerDialer dialer;
  // Holds the first dial open so that the second call can arrive while the connection is still
  // being made. It must join that dial and not begin one of its own.
  dialer.hold = true;
  sidecarClient client(dialer.fn());
  auto a = callAsync(client, "a");
  auto b = callAsync(client, "b");
  dialer.waitForDials(1);
  dialer.release();
  auto peer = dialer.next();
  json::Value hs = peer->readMessage();
  EXPECT_EQ(hs.get("method")->str(), "handshake");
  EXPECT_EQ(hs.get("id")->raw(), "1");
  peer->reply(1, "{}");
  // Both calls come over the same connection, with the next ids.
  std::vector<int64_t> ids;
  // The two requests may come in either order, so each is answered with its own method name. Each
  // call can then check that it got its own answer, and the ids are sorted before they are
  // compared with 2 and 3.
  for (int i = 0; i < 2; i++) {
    json::Value m = peer->readMessage();
    ids.push_back(*m.get("id")->asInt64());
    peer->reply(ids.back(), "\"" + m.get("method")->str() + "\"");
  }
  EXPECT_EQ(a.get().result, "\"a\"");
  EXPECT_EQ(b.get().result, "\"b\"");
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(dialer.dials(), 1);
}

// An announced replacement closes the connection to new calls but not to those already on it. The
// second call has to dial while the first still waits, and the old engine's answer must reach the
// first call even after the new connection has been used.
TEST(SidecarClient, ReplacedConnectionAnswersItsCallWhileTheNextCallDialsAgain) {
  peerDialer dialer;
  sidecarClient client(dialer.fn());
  // The long call's progress tells the test that the reading task got past the announcement.
  std::mutex mu;
  std::condition_variable cv;
  bool progressed = false;
  auto first = callAsync(client, "long", json::Value::object(), [&](const std::string&) {
    std::lock_guard<std::mutex> lock(mu);
    progressed = true;
    cv.notify_all();
  });
  auto old = dialer.next();
  shakeHands(*old, "5.0.1");
  int64_t longID = expectRequest(*old, "long");
  old->send("{\"jsonrpc\":\"2.0\",\"method\":\"$/engineReplaced\",\"params\":{}}");
  // The token is the request's id, which is how progress finds its call. It travels behind the
  // announcement on the same stream, so when it is heard the announcement has been dealt with and
  // the next call cannot slip onto the old connection.
  old->send("{\"jsonrpc\":\"2.0\",\"method\":\"$/progress\",\"params\":{\"token\":" + std::to_string(longID) +
            ",\"value\":1}}");
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return progressed; });
  }

  auto second = callAsync(client, "next");
  auto fresh = dialer.next();
  shakeHands(*fresh, "5.1.0");
  fresh->reply(expectRequest(*fresh, "next"), "\"new\"");
  EXPECT_EQ(second.get().result, "\"new\"");

  old->reply(longID, "\"old\"");
  EXPECT_EQ(first.get().result, "\"old\"");
  EXPECT_EQ(dialer.dials(), 2);
}

TEST(SidecarClient, UnsentRequestIsSentOnceMoreOnANewConnection) {
  peerDialer dialer;
  // The first connection takes the handshake and then fails every write.
  dialer.wrap = [](int fd, int n) -> std::shared_ptr<byteStream> {
    // With one good write the counter goes from 1 to 0 on the handshake, and the next write, the
    // call's request, finds 0 and fails. Nothing of the request reached the engine, so sending it
    // again cannot run it twice.
    if (n == 1) return std::make_shared<testing::failingWrites>(fd, 1);
    return std::make_shared<fdStream>(fd);
  };
  sidecarClient client(dialer.fn());
  auto call = callAsync(client, "tools.call");
  auto first = dialer.next();
  shakeHands(*first);
  // This second dial comes without a new call by the test: the client makes it by itself for the
  // request that was not sent.
  auto second = dialer.next();
  shakeHands(*second);
  second->reply(expectRequest(*second, "tools.call"), "\"second\"");
  auto out = call.get();
  EXPECT_FALSE(out.err) << out.err.text();
  EXPECT_EQ(out.result, "\"second\"");
  EXPECT_EQ(dialer.dials(), 2);
}

TEST(SidecarClient, TwoUnsentAttemptsSayTheEngineStopped) {
  peerDialer dialer;
  // Here each connection takes its handshake and then fails, so the second attempt ends like the
  // first. There is no third one: two dials, and the caller is told to call again.
  dialer.wrap = [](int fd, int) -> std::shared_ptr<byteStream> { return std::make_shared<testing::failingWrites>(fd, 1); };
  sidecarClient client(dialer.fn());
  auto call = callAsync(client, "tools.call");
  shakeHands(*dialer.next());
  shakeHands(*dialer.next());
  auto out = call.get();
  EXPECT_EQ(out.err.text(), "The engine service stopped during the call. Call again.");
  // The sentence is the same as for an engine that ended during a call, but the cause can still be
  // told apart: errNotSent here, errConnClosed there.
  EXPECT_TRUE(out.err.is(errNotSent));
  EXPECT_EQ(dialer.dials(), 2);
}

// Both requests are read before the peer closes, so the engine may have acted on them. Unlike an
// unsent request they are not sent again; each caller gets the error, and a new connection is made
// only for the next call.
TEST(SidecarClient, EngineEndingMidCallTellsEveryWaitingCaller) {
  peerDialer dialer;
  sidecarClient client(dialer.fn());
  auto a = callAsync(client, "a");
  auto peer = dialer.next();
  shakeHands(*peer);
  expectRequest(*peer, "a");
  auto b = callAsync(client, "b");
  expectRequest(*peer, "b");
  peer->close();
  for (auto* f : {&a, &b}) {
    auto out = f->get();
    EXPECT_EQ(out.err.text(), "The engine service stopped during the call. Call again.");
    EXPECT_TRUE(out.err.is(errConnClosed));
  }
  // The next call reaches an engine anew.
  auto c = callAsync(client, "c");
  auto fresh = dialer.next();
  shakeHands(*fresh);
  fresh->reply(expectRequest(*fresh, "c"), "3");
  EXPECT_EQ(c.get().result, "3");
}

TEST(SidecarClient, RefusalErrorRepliesAndCancellationPassThrough) {
  peerDialer dialer;
  sidecarClient client(dialer.fn());
  auto rpc = callAsync(client, "app.callTool");
  auto peer = dialer.next();
  shakeHands(*peer);
  int64_t id = expectRequest(*peer, "app.callTool");
  // The reply has no "jsonrpc" member and is accepted. The error keeps its code through rpc(),
  // since it answers the call itself and not the handshake.
  peer->send("{\"id\":" + std::to_string(id) + ",\"error\":{\"code\":-32050,\"message\":\"explorer is not running\"}}");
  auto out = rpc.get();
  ASSERT_NE(out.err.rpc(), nullptr);
  EXPECT_EQ(out.err.rpc()->Code, -32050);

  cancelPair c = makeCancel();
  auto cancelled = callAsync(client, "slow", json::Value::object(), nullptr, c.token);
  expectRequest(*peer, "slow");
  c.cancel();
  EXPECT_TRUE(cancelled.get().err.is(errCancelled));

  // The cancelled call left this notification on the stream; it must be read first, or
  // expectRequest() below would meet it in place of the next request.
  EXPECT_EQ(peer->readMessage().get("method")->str(), "$/cancelRequest");
  auto refused = callAsync(client, "m");
  expectRequest(*peer, "m");
  // A refusal names no request id, yet the waiting call ends with its reason as the whole text.
  peer->send("{\"jsonrpc\":\"2.0\",\"method\":\"$/refused\",\"params\":{\"reason\":\"This router is not signed.\"}}");
  EXPECT_EQ(refused.get().err.text(), "This router is not signed.");
}

// ---- the tools listener ----

// Waits for a log line that a task of the client writes; nothing signals it, so the log is
// read again until the line is there or 20 seconds have passed.
bool waitForLog(testing::logCapture& log, const std::string& fragment) {
  // Looks every 10 ms and returns at the first hit, so the 20 seconds are spent only when the line
  // never comes.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < end;) {
    if (log.count(fragment) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct listenerLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> calls;
  toolsListener fn() {
    // Runs on a thread of the client, hence the lock and the signal for waitFor().
    return [this](const std::string& engine, const std::string& tools) {
      std::lock_guard<std::mutex> lock(mu);
      calls.emplace_back(engine, tools);
      cv.notify_all();
    };
  }
  void waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return calls.size() >= n; });
  }
};

TEST(SidecarClient, ToolsListAfterEachNewConnection) {
  testing::logCapture log;
  peerDialer dialer;
  sidecarClient client(dialer.fn());
  listenerLog heard;
  client.setToolsListener(heard.fn());

  // First connection: "tools.list" fails, which is only logged.
  auto a = callAsync(client, "a");
  auto first = dialer.next();
  shakeHands(*first, "5.0.1");
  // The call's own request and "tools.list" may arrive in either order, so both are read in a loop
  // and answered by method. The connections below do the same.
  for (int i = 0; i < 2; i++) {
    json::Value m = first->readMessage();
    int64_t id = *m.get("id")->asInt64();
    if (m.get("method")->str() == "tools.list") {
      EXPECT_EQ(m.get("params")->raw(), "{}");
      first->send("{\"id\":" + std::to_string(id) + ",\"error\":{\"code\":-32603,\"message\":\"boom\"}}");
    } else {
      first->reply(id, "1");
    }
  }
  // The failed list must not touch the call, which shares the connection with it.
  EXPECT_FALSE(a.get().err);
  first->send("{\"jsonrpc\":\"2.0\",\"method\":\"$/engineReplaced\"}");
  first->close();  // ends it for sure, so the next call dials

  // Second connection: a result without "tools" calls nobody.
  auto b = callAsync(client, "b");
  auto second = dialer.next();
  shakeHands(*second, "5.0.2");
  for (int i = 0; i < 2; i++) {
    json::Value m = second->readMessage();
    int64_t id = *m.get("id")->asInt64();
    // The reply is a success but has no "tools" member, so the listener must not be called, not
    // even with an empty list.
    second->reply(id, m.get("method")->str() == "tools.list" ? "{\"other\":[]}" : "2");
  }
  EXPECT_FALSE(b.get().err);
  second->close();

  // Third connection: the listener hears the engine's version and the raw list.
  auto c = callAsync(client, "c");
  auto third = dialer.next();
  shakeHands(*third, "5.0.3");
  for (int i = 0; i < 2; i++) {
    json::Value m = third->readMessage();
    int64_t id = *m.get("id")->asInt64();
    // The uneven blanks inside the brackets are there to show that the listener gets the text as
    // the engine sent it, not a list written out again.
    third->reply(id, m.get("method")->str() == "tools.list" ? "{\"tools\": [ {\"name\":\"x\"} ]}" : "3");
  }
  EXPECT_FALSE(c.get().err);
  heard.waitFor(1);
  std::lock_guard<std::mutex> lock(heard.mu);
  // Three connections asked for the list and one gave it, so exactly one call is expected, with
  // the third engine's version.
  ASSERT_EQ(heard.calls.size(), 1u);
  EXPECT_EQ(heard.calls[0].first, "5.0.3");
  EXPECT_EQ(heard.calls[0].second, "[ {\"name\":\"x\"} ]");
  // The failure is logged by a task that the call does not wait for, so the line is waited for
  // first and counted afterwards.
  EXPECT_TRUE(waitForLog(log, "tools.list: boom"));
  EXPECT_EQ(log.count("tools.list: boom"), 1);
}

// Without a listener the ids run on without a gap: 1 for the handshake, 2 for "a" and 3 for "b". A
// "tools.list" in between would have taken 3.
TEST(SidecarClient, NoListenerNoToolsList) {
  peerDialer dialer;
  sidecarClient client(dialer.fn());
  auto a = callAsync(client, "a");
  auto peer = dialer.next();
  shakeHands(*peer);
  peer->reply(expectRequest(*peer, "a"), "1");
  EXPECT_FALSE(a.get().err);
  auto b = callAsync(client, "b");
  EXPECT_EQ(expectRequest(*peer, "b"), 3);  // nothing between the two calls
  peer->reply(3, "2");
  EXPECT_FALSE(b.get().err);
}

// ---- against the engine double ----

TEST(SidecarClient, AgainstTheEngineDouble) {
  testing::tempDir dir;
  std::string home = dir.at("sidecar");
  auto engine = std::make_unique<dev::devEngine>(home);
  ASSERT_FALSE(engine->start());
  int dials = 0;
  // Read once and used for all dials, so the second engine has to listen at the same path. It does
  // so because it is made for the same home folder.
  std::string pipe = engine->pipe();
  sidecarClient client([&](std::shared_ptr<byteStream>& out) {
    dials++;
    return dialPipe(pipe, std::chrono::seconds(2), out);
  });
  listenerLog heard;
  client.setToolsListener(heard.fn());

  std::string model = dir.write("garden.cmpx", "model");
  json::Value args = json::Value::map();
  args.set("path", model);
  json::Value params = json::Value::map();
  params.set("answerWithinMs", 40000).set("arguments", args).set("name", "calculate");
  std::vector<std::string> progress;
  std::mutex mu;
  std::string result;
  Error err = client.call({}, "tools.call", params, [&](const std::string& raw) {
    // Progress can arrive on another thread than the call's, so the list is guarded while it
    // grows; it is read after the call has returned.
    std::lock_guard<std::mutex> lock(mu);
    progress.push_back(raw);
  }, result);
  ASSERT_FALSE(err) << err.text();
  json::Value answer;
  ASSERT_FALSE(json::parse(result, answer));
  EXPECT_NE(answer.get("text")->str().find("Grass wet is yes with 44.8%"), std::string::npos);
  EXPECT_EQ(progress.size(), 2u);  // the log line and one step
  heard.waitFor(1);
  EXPECT_EQ(heard.calls[0].first, "9.9.9-dev");
  json::Value tools;
  ASSERT_FALSE(json::parse(heard.calls[0].second, tools));
  EXPECT_EQ(tools.items().size(), 6u);

  // The engine dies during a call: the caller hears so, and the next call reaches a new engine.
  json::Value script = json::Value::map();
  script.set("exit", true);
  json::Value answers = json::Value::map();
  answers.set("describe_model", script);
  json::Value control = json::Value::map();
  control.set("answers", answers);
  // From now on the double ends when it is asked for describe_model, which lets the test break a
  // call at a known point.
  ASSERT_FALSE(dev::updateControl(home, control));
  params.set("name", "describe_model");
  err = client.call({}, "tools.call", params, nullptr, result);
  EXPECT_EQ(err.text(), "The engine service stopped during the call. Call again.");
  // The first engine is stopped and destroyed before another takes over its home and its socket
  // path.
  engine->stop();
  engine.reset();
  // The script lies in the home folder and would outlast the engine, so it is cleared; otherwise
  // the new engine would end at the same request.
  ASSERT_FALSE(dev::updateControl(home, json::Value::object().set("answers", json::Value::object())));
  engine = std::make_unique<dev::devEngine>(home);
  ASSERT_FALSE(engine->start());
  err = client.call({}, "tools.call", params, nullptr, result);
  EXPECT_FALSE(err) << err.text();
  // One dial for the first connection and one after the engine ended: the failed call did not dial
  // again by itself.
  EXPECT_EQ(dials, 2);
  heard.waitFor(2);  // the new connection's tool list, before the listener goes away
}

}  // namespace
}  // namespace tovra
