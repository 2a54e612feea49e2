// Test helpers for the engine link: a hand-driven engine end of a socket pair that reads the
// router's frames and writes any bytes, a stream over a fixed text, and calls run on a thread.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/sidecar_conn.h"
#include "engine/stream.h"
#include "json/json.h"
#include "run/cancel.h"

namespace tovra::testing {

// The engine's end of a connection, driven by the test.
class enginePeer {
 public:
  explicit enginePeer(int fd) : enginePeer(std::make_shared<fdStream>(fd)) {}
  // Over any stream, for example a client's end of the engine double's socket.
  explicit enginePeer(std::shared_ptr<byteStream> stream) : stream_(std::move(stream)), in_(*stream_, 1 << 16) {}

  // The next frame's body; throws when the stream ends first.
  std::string readBody() {
    std::string body;
    if (Error err = readFrame(in_, body)) throw std::runtime_error("peer read: " + err.text());
    return body;
  }
  json::Value readMessage() {
    json::Value v;
    std::string body = readBody();
    if (Error err = json::parse(body, v)) throw std::runtime_error("peer parse: " + err.text() + ": " + body);
    return v;
  }
  // Reads until the stream ends; gives whatever came.
  std::string readToEnd() {
    std::string all, chunk;
    for (;;) {
      Error err = in_.readFull(1, chunk);
      if (err) return all;
      all += chunk;
    }
  }
  // Reads exactly n bytes of whatever comes; throws when the stream ends first.
  std::string readBytes(size_t n) {
    std::string bytes;
    if (Error err = in_.readFull(n, bytes)) throw std::runtime_error("peer read: " + err.text());
    return bytes;
  }
  void sendRaw(std::string_view bytes) {
    if (Error err = stream_->write(bytes)) throw std::runtime_error("peer write: " + err.text());
  }
  void send(std::string_view body) { sendRaw(frameBytes(body)); }
  // Sends a request (the test acting as the router).
  void request(int64_t id, std::string_view method, std::string_view params) {
    send("{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"" + std::string(method) +
         "\",\"params\":" + std::string(params) + "}");
  }
  void reply(int64_t id, std::string_view result) {
    send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":" + std::string(result) + "}");
  }
  void close() { stream_->close(); }

 private:
  std::shared_ptr<byteStream> stream_;
  bufReader in_;
};

// A connection over one end of a socket pair and the peer on the other end.
struct connPair {
  std::shared_ptr<sidecarConn> conn;
  std::unique_ptr<enginePeer> peer;

  connPair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
    conn = newSidecarConn(std::make_shared<fdStream>(sv[0]));
    peer = std::make_unique<enginePeer>(sv[1]);
  }
  ~connPair() {
    // Ends the reading task: the connection sees the end of its stream.
    if (peer) peer->close();
  }
};

struct callOutcome {
  Error err;
  std::string result;
};

// Runs a call on a thread of its own.
template <typename Client>
std::future<callOutcome> callAsync(Client& client, std::string method, json::Value params = json::Value::object(),
                                   progressFn progress = nullptr, cancelToken token = {}) {
  return std::async(std::launch::async, [&client, method, params, progress, token] {
    callOutcome out;
    out.err = client.call(token, method, params, progress, out.result);
    return out;
  });
}

// A socket stream whose writes fail after a number of successful ones.
class failingWrites : public byteStream {
 public:
  failingWrites(int fd, int okWrites) : inner_(fd), left_(okWrites) {}
  Error read(char* buf, size_t size, size_t& got) override { return inner_.read(buf, size, got); }
  Error write(std::string_view data) override {
    if (left_-- <= 0) return Error("write: Broken pipe");
    return inner_.write(data);
  }
  void close() override { inner_.close(); }

 private:
  fdStream inner_;
  std::atomic<int> left_;
};

// A stream over a fixed text, handing out at most `chunk` bytes per read.
class textStream : public byteStream {
 public:
  textStream(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  Error read(char* buf, size_t size, size_t& got) override {
    got = 0;
    if (pos_ >= text_.size()) return errEOF;
    got = std::min({size, chunk_, text_.size() - pos_});
    text_.copy(buf, got, pos_);
    pos_ += got;
    return {};
  }
  Error write(std::string_view) override { return Error("read-only"); }
  void close() override {}

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace tovra::testing
