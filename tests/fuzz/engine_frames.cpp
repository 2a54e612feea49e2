// libFuzzer target: what the engine service sends. The first byte picks how the rest arrives (its
// low six bits: reads of 1 to 64 bytes) and whether a live connection takes it too (its two high
// bits both set; threads are slow under the sanitizers, so only a quarter of the inputs do); the
// rest is the byte stream from the engine. Frames and messages are read and decoded without a
// connection; the live connection, with two calls waiting, is fed the same bytes: nothing crashes,
// and both calls end once the stream ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>

#include "engine/sidecar_conn.h"
#include "engine/stream.h"

namespace {

using namespace tovra;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "engine_frames: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

class bytesStream : public byteStream {
 public:
  bytesStream(std::string_view bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  Error read(char* buf, size_t size, size_t& got) override {
    got = 0;
    if (bytes_.empty()) return errEOF;
    got = std::min({size, chunk_, bytes_.size()});
    bytes_.copy(buf, got);
    bytes_.remove_prefix(got);
    return {};
  }
  Error write(std::string_view) override { return {}; }
  void close() override {}

 private:
  std::string_view bytes_;
  size_t chunk_;
};

void decodeAll(std::string_view input, size_t chunk) {
  bytesStream in(input, chunk);
  bufReader reader(in, 4096);
  std::string body;
  recentResults known;
  for (int frames = 0; frames < 1000; frames++) {
    if (readFrame(reader, body)) return;
    if (body.size() > input.size()) fail("a body longer than the input");
    // A frame written by the router reads back as the same body.
    std::string again = frameBytes(body);
    bytesStream echo(again, chunk);
    bufReader echoReader(echo, 4096);
    std::string back;
    if (readFrame(echoReader, back) || back != body) fail("a written frame does not read back");

    incomingMessage msg, cached;
    // Results that came before are not checked again; the body reads the same all the same.
    bool readable = decodeIncoming(body, msg);
    if (decodeIncoming(body, cached, &known) != readable || cached.result != msg.result || cached.id != msg.id) {
      fail("a known result changes how a body reads", body);
    }
    // A leading blank keeps the body off the short way for replies as the engine writes them.
    incomingMessage general;
    const std::string spaced = " " + body;  // the message's views point into it
    if (decodeIncoming(spaced, general) != readable ||
        (readable && (general.result != msg.result || general.id != msg.id || general.hasID != msg.hasID))) {
      fail("a reply read the short way reads otherwise in full", body);
    }
    if (!readable) continue;
    if (msg.error && !msg.error.rpc()) fail("an error reply without its rpcError");
    if (msg.method.empty()) continue;
    notificationParams n = decodeNotification(msg.params);
    int64_t id;
    (void)tokenID(n.token, id);
    std::string line = lastLine(n.text);
    if (line.find('\n') != std::string::npos) fail("a last line with a line feed");
    progressInfo p = progressOf(msg.params);
    progressOf(n.value);
    (void)p;
  }
}

// Threads that outlive the inputs and run the calls, since starting threads is what costs most.
class callers {
 public:
  explicit callers(int n) {
    for (int i = 0; i < n; i++) {
      std::thread([this] {
        for (;;) {
          std::packaged_task<Error()> job;
          {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return !jobs_.empty(); });
            job = std::move(jobs_.front());
            jobs_.pop_front();
          }
          job();
        }
      }).detach();
    }
  }
  std::future<Error> run(std::function<Error()> fn) {
    std::packaged_task<Error()> job(std::move(fn));
    std::future<Error> done = job.get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return done;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<Error()>> jobs_;
};

void feedConnection(std::string_view input) {
  static callers* pool = new callers(2);  // lives as long as the process
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fail("socketpair");
  auto conn = newSidecarConn(std::make_shared<fdStream>(sv[0]));
  auto progress = [](const std::string& raw) { (void)progressOf(raw); };
  auto call = [&](const char* method) {
    return pool->run([conn, method, progress] {
      std::string result;
      return conn->call({}, method, json::Value::object(), progress, result);
    });
  };
  auto a = call("a");
  auto b = call("b");
  fdStream peer(sv[1]);
  (void)peer.write(input);
  ::shutdown(sv[1], SHUT_WR);  // the end of the engine's output
  a.get();
  b.get();
  if (conn->usable() && conn->pendingCount() != 0) fail("a call ended while still pending");
  peer.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  decodeAll(input, chunk);
  if ((data[0] & 0xC0) == 0xC0 && input.size() <= 65536) feedConnection(input);
  return 0;
}
