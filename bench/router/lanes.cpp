/*
 * Builds requests by hand, sends them through a conduit and matches the replies to call numbers by
 * request id. An MCP lane sends one line per call; a direct lane does a handshake when
 * constructed, then makes two framed requests per call, the second sent once the first is
 * answered. Both keep a map of the requests still unanswered. Starting a call does not wait for
 * its reply: pump collects the replies and leaves what went wrong in `fault`.
 */
#include "lanes.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "proc.h"
#include "scan.h"

namespace bench {

namespace {

// Request ids on a server's pipes, unique across every lane that shares them; ids below are the
// host's own requests.
int64_t lastMcpId = 1000;

std::string shorten(std::string_view text) {
  return text.size() <= 300 ? std::string(text) : std::string(text.substr(0, 300)) + "...";
}

// The result of a reply line or frame for the lane's bookkeeping; "" in `fault` when it is one.
std::string_view resultOf(const replyView& r, std::string_view whole, std::string& fault) {
  // The first failing test names the fault, and an untouched `fault` means success, so callers
  // must pass it in empty.
  if (!r.ok) fault = "not a JSON object: " + shorten(whole);
  else if (!r.error.empty()) fault = "an error answer: " + shorten(whole);
  else if (r.result.empty()) fault = "an answer without a result: " + shorten(whole);
  return r.result;
}

}  // namespace

mcpLane::mcpLane(conduit& io, std::string tool, std::shared_ptr<const std::string> arguments, answerCheck check)
    : io_(io), tool_(std::move(tool)), arguments_(std::move(arguments)), check_(std::move(check)) {}

void mcpLane::begin(int64_t n) {
  int64_t id = ++lastMcpId;
  calls_[id] = n;
  // The arguments go as a piece of their own, so that a large one is shared and not copied into
  // each call's line. The first call of the program gets id 1001.
  io_.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool_ +
           R"(","arguments":)");
  io_.send(arguments_);
  io_.send(std::string("}}\n"));
}

bool mcpLane::pump(int ms, std::vector<int64_t>& done) {
  bool open = io_.pump(ms);
  std::string_view line;
  while (io_.takeLine(line)) {
    replyView r = readReply(line);
    if (r.ok && r.id.empty()) continue;  // a notification
    auto it = calls_.find(idNumber(r.id));
    if (it == calls_.end()) {
      fault = "an answer to no call of ours: " + shorten(line);
      return false;
    }
    std::string_view result = resultOf(r, line, fault);
    if (fault.empty() && check_) fault = check_(result);
    if (!fault.empty()) return false;
    done.push_back(it->second);
    calls_.erase(it);
  }
  if (!open) fault = "the server's output ended";
  return open;
}

std::string mcpRequest(conduit& io, int64_t id, std::string_view method, std::string_view params, int waitMs) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + "\"";
  if (!params.empty()) line += ",\"params\":" + std::string(params);
  io.send(line + "}\n");
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  bool ended = false;
  // Lines are taken before the end is checked, so that a reply that came together with the end of
  // the output still counts. Each pump waits at most 100 ms, so the deadline is looked at again
  // soon after it passes.
  for (;;) {
    std::string_view got;
    while (io.takeLine(got)) {
      replyView r = readReply(got);
      if (idNumber(r.id) != id) continue;
      std::string fault;
      std::string_view result = resultOf(r, got, fault);
      if (!fault.empty()) fail(std::string(method) + ": " + fault);
      return std::string(result);
    }
    if (ended) fail(std::string(method) + ": the server's output ended");
    if (std::chrono::steady_clock::now() >= until) fail(std::string(method) + ": no answer in time");
    ended = !io.pump(100);
  }
}

directLane::directLane(const std::string& socketPath, std::string tool, std::shared_ptr<const std::string> arguments,
                       answerCheck check)
    : tool_(std::move(tool)), arguments_(std::move(arguments)), check_(std::move(check)) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than the field, which keeps a zero byte after it, since `addr` starts
  // zeroed.
  if (fd < 0 || socketPath.size() >= sizeof addr.sun_path) fail("the engine's socket " + socketPath);
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    fail("connect " + socketPath + ": " + std::strerror(errno));
  }
  io_ = std::make_unique<conduit>(fd, fd);
  // The handshake, as a client's first request on a new connection.
  std::string body = R"({"id":0,"jsonrpc":"2.0","method":"handshake","params":{"client":{"name":"bench direct client",)"
                     R"("parentPid":)" + std::to_string(::getppid()) + R"(,"version":"0.1.0"},"protocol":"0.33"}})";
  io_->send("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string_view reply;
  bool bad = false;
  // The first whole frame is taken as the handshake's reply, whatever it holds. The calls' ids
  // start at 1, so id 0 matches none of them.
  while (!io_->takeFrame(reply, bad)) {
    if (bad || std::chrono::steady_clock::now() >= until || !io_->pump(100)) fail("no handshake with the engine double");
  }
}

void directLane::request(int64_t n, bool consent) {
  int64_t id = ++lastId_;
  calls_[id] = {n, consent};
  std::string head = R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","method":)";
  if (consent) {
    std::string body = head + R"("shared.get","params":{"name":"tovra.agents"}})";
    io_->send("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return;
  }
  std::string before = head + R"("tools.call","params":{"answerWithinMs":40000,"arguments":)";
  std::string after = R"(,"name":")" + tool_ + "\"}}";
  // The header needs the body's length before the arguments are sent, so it is summed over the
  // three pieces instead of joining them.
  size_t length = before.size() + arguments_->size() + after.size();
  io_->send("Content-Length: " + std::to_string(length) + "\r\n\r\n" + before);
  io_->send(arguments_);
  io_->send(after);
}

void directLane::begin(int64_t n) { request(n, true); }

bool directLane::pump(int ms, std::vector<int64_t>& done) {
  bool open = io_->pump(ms);
  std::string_view body;
  bool bad = false;
  while (io_->takeFrame(body, bad)) {
    replyView r = readReply(body);
    auto it = calls_.find(idNumber(r.id));
    if (it == calls_.end()) continue;  // a notification, or the handshake's late twin
    std::string_view result = resultOf(r, body, fault);
    // Copied out before the erase, because `request` below adds a new entry with a new id for the
    // second half of the same call.
    pending p = it->second;
    calls_.erase(it);
    if (!fault.empty()) return false;
    // The answer to the consent read only has to be a result without an error; its content is not
    // looked at. The call counts as finished after the second answer, so its latency spans both
    // round trips.
    if (p.consent) {
      request(p.n, false);
      continue;
    }
    if (check_) fault = check_(result);
    if (!fault.empty()) return false;
    done.push_back(p.n);
  }
  if (bad) fault = "a frame without Content-Length";
  else if (!open) fault = "the engine double closed the connection";
  return fault.empty();
}

}  // namespace bench
