// The engine double as a server: its socket, descriptor and lock, one thread a connection, and
// how each message is recorded and handed to its method.
#include "dev-engine/dev_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "dev-engine/internal.h"
#include "engine/frame.h"
#include "engine/pipe.h"
#include "os/atomic_write.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/thread.h"

namespace tovra::dev {

constinit const Error::constant errAlreadyServing("another engine service already serves this home");

namespace {
constexpr size_t keptMessages = 1000;
}  // namespace

// Call threads and the connection's own thread may write at the same time; the lock keeps the
// bytes of one call together.
Error session::writeRaw(std::string_view bytes) {
  std::lock_guard<std::mutex> guard(writeMu);
  return stream->write(bytes);
}

// Call it before starting a thread, and pair each true result with one leave. halted is tested
// under the same lock that halt sets it under, so after a halt the number of threads can only
// fall, which lets stop wait for 0.
bool devEngine::state::enter() {
  std::lock_guard<std::mutex> guard(mu);
  if (halted) return false;
  threads++;
  return true;
}

void devEngine::state::leave() {
  {
    std::lock_guard<std::mutex> guard(mu);
    threads--;
  }
  changed.notify_all();
}

namespace {

using statePtr = std::shared_ptr<devEngine::state>;

void record(devEngine::state& s, const std::string& method, const json::Value& msg, const std::string& body,
            const json::Value& settings) {
  {
    std::lock_guard<std::mutex> guard(s.mu);
    s.counts[method]++;
    s.recent.emplace_back(method, msg);
    // Only the kept messages are trimmed, not the counts: after 1200 messages counts add up to
    // 1200 while recent holds the last 1000.
    if (s.recent.size() > keptMessages) s.recent.pop_front();
  }
  // This wakes waitForCount before the message is handled, so a count that has been reached does
  // not mean that a reply was sent.
  s.changed.notify_all();
  if (flagOf(settings, "record")) {
    int fd = ::open(joinPath(s.home, "requests.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string line;
      // A body that cannot be compacted is written as it came.
      if (json::compact(body, line, false)) line = body;
      line += '\n';
      (void)!::write(fd, line.data(), line.size());  // one write per line: lines never interleave
      ::close(fd);
    }
  }
}
void handleMessage(const statePtr& s, const std::shared_ptr<session>& conn, const std::string& body) {
  json::Value msg;
  if (json::parse(body, msg) || !msg.isObject()) return;
  std::string method = textOf(msg, "method");
  // Read once for each message: a call keeps these settings to its end, and a change takes effect
  // with the next message.
  json::Value settings = s->settings.current();
  record(*s, method, msg, body, settings);
  json::Value params = msg.get("params") ? *msg.get("params") : json::Value();

  if (method == "$/cancelRequest") {
    const json::Value* id = member(params, "id");
    // A held call has no entry in conn->calls, so the held ones are tried first.
    if (!id || cancelHeld(*s, *conn, id->raw())) return;
    cancelFunc cancel;
    {
      std::lock_guard<std::mutex> guard(conn->mu);
      auto it = conn->calls.find(id->raw());
      if (it != conn->calls.end()) cancel = it->second;
    }
    // Called after the lock is released, since the call's own thread needs conn->mu to remove its
    // entry.
    if (cancel) cancel();
    return;
  }
  const json::Value* id = member(msg, "id");
  if (!id || method.empty()) return;  // a notification, or a reply: nothing to answer

  auto c = std::make_shared<callContext>();
  c->engine = s;
  c->conn = conn;
  c->id = id->raw();
  c->method = method;
  c->params = std::move(params);
  c->settings = std::move(settings);

  bool first;
  {
    std::lock_guard<std::mutex> guard(conn->mu);
    // Cancels, notifications and replies have returned above, so they do not use up the first
    // request, the one that "refuse" applies to.
    first = !conn->sawRequest;
    conn->sawRequest = true;
  }
  if (std::string reason = textOf(c->settings, "refuse"); first && !reason.empty()) {
    json::Value p = json::Value::map();
    p.set("reason", reason);
    c->notify("$/refused", std::move(p));
    conn->close();
    return;
  }

  // A true result means that holdCall has taken the call over, with dispatch to run it; no token
  // is set and no thread is started here.
  if (method == "tools.call" && holdCall(c, dispatch)) return;
  // Quick methods are answered on the connection's own thread; the others on one of their own,
  // so that they can wait, send notifications and be cancelled while other requests go on.
  bool quick = method != "tools.call" && method != "app.callTool" && intOf(c->settings, "slowMs") <= 0;
  if (quick) {
    // Only the engine's halt can cancel a quick call: a cancel request for it would be read by
    // this same thread, after dispatch has returned.
    c->token = s->life.token;
    dispatch(*c);
    return;
  }
  cancelPair pair = makeCancel(s->life.token);
  c->token = pair.token;
  {
    std::lock_guard<std::mutex> guard(conn->mu);
    // Entered before the thread starts, so a cancel that arrives right behind the request finds
    // it.
    conn->calls[c->id] = pair.cancel;
  }
  if (!s->enter()) return;
  // Runs once for each call, on its thread or below when that thread could not be started. leave
  // comes last, because stop may go on as soon as the count reaches 0.
  auto finish = [s, c, cancel = pair.cancel] {
    {
      std::lock_guard<std::mutex> guard(c->conn->mu);
      c->conn->calls.erase(c->id);
    }
    cancel();
    s->leave();
  };
  if (Error err = startDetached([c, finish] {
        dispatch(*c);
        finish();
      })) {
    c->replyError(-32603, format("cannot run %s: %v", method, err));
    finish();
  }
}

void serve(const statePtr& s, std::shared_ptr<session> conn) {
  bufReader in(*conn->stream, size_t{1} << 20);
  std::string body;
  while (!readFrame(in, body)) handleMessage(s, conn, body);
  // The client is gone or the stream is broken, so held calls are dropped and running ones
  // cancelled; their threads are not waited for here.
  dropHeld(*s, *conn);
  std::map<std::string, cancelFunc> calls;
  {
    std::lock_guard<std::mutex> guard(conn->mu);
    // Copied because call threads erase their entries from conn->calls while the loop below runs.
    calls = conn->calls;
  }
  for (auto& [id, cancel] : calls) cancel();
  conn->close();
}

void acceptLoop(const statePtr& s) {
  for (;;) {
    // The poll has no timeout, so halt writes a byte to the wake pipe to end it.
    pollfd fds[2] = {{s->listenFd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) break;
    int fd = ::accept(s->listenFd, nullptr, nullptr);
    if (fd < 0) {
      // These errors concern one attempt and not the listening socket, so the loop goes on; others
      // end it.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      break;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto conn = std::make_shared<session>(fd);
    {
      std::lock_guard<std::mutex> guard(s->mu);
      s->connections++;
      // Sessions are held weakly, so a finished connection leaves an expired entry; clearing them
      // at each accept keeps the list from growing.
      std::erase_if(s->sessions, [](const std::weak_ptr<session>& w) { return w.expired(); });
      s->sessions.push_back(conn);
    }
    s->changed.notify_all();
    // The session is listed before this check, which leaves no gap: a halt before the listing
    // makes enter fail and the connection is closed here, while a later halt finds it in the list.
    if (!s->enter()) {
      conn->close();
      break;
    }
    if (startDetached([s, conn] {
          serve(s, conn);
          s->leave();
        })) {
      conn->close();  // the client sees its connection end
      s->leave();
    }
  }
}

}  // namespace

// ---- the engine ----

devEngine::devEngine(std::string home) : s_(std::make_shared<state>(std::move(home))) {}

devEngine::~devEngine() { stop(); }

const std::string& devEngine::pipe() const { return s_->pipe; }
const std::string& devEngine::home() const { return s_->home; }

void devEngine::setExitHook(std::function<void()> hook) { s_->exitHook = std::move(hook); }

Error devEngine::start(bool deferDescriptor) {
  state& s = *s_;
  if (Error err = mkdirAll(s.home, 0700)) return err;
  std::string real;
  // The resolved path gives the same socket path whichever link led to the home; if it cannot be
  // resolved, the path stays as given.
  if (!realPath(s.home, real)) s.home = real;

  const std::string lockPath = joinPath(s.home, "sidecar.lock");
  // The descriptor stays open while the engine serves, since the lock lives with it and is freed
  // even if the process dies. O_CLOEXEC keeps a program started from here from holding the lock
  // on.
  s.lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (s.lockFd < 0) return Error::sys(errno, "open", lockPath);
  if (::flock(s.lockFd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(s.lockFd);
    s.lockFd = -1;
    if (err == EWOULDBLOCK) return errAlreadyServing;
    return Error::sys(err, "flock", lockPath);
  }

  s.pipe = socketPathFor(s.home);
  ::unlink(s.pipe.c_str());  // a socket left by an engine that died; the lock says none serves
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.pipe.data(), s.pipe.size());
  s.listenFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s.listenFd < 0) return Error::sys(errno, "socket");
  ::fcntl(s.listenFd, F_SETFD, FD_CLOEXEC);
  if (::bind(s.listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::sys(errno, "bind", s.pipe);
  }
  ::chmod(s.pipe.c_str(), 0600);
  if (::listen(s.listenFd, 128) != 0) return Error::sys(errno, "listen", s.pipe);
  if (::pipe(s.wake) != 0) return Error::sys(errno, "pipe");
  ::fcntl(s.wake[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(s.wake[1], F_SETFD, FD_CLOEXEC);

  // Written once the socket listens, so a client that reads the descriptor can connect at once and
  // wait in the backlog until acceptLoop runs. With deferDescriptor the caller has to call
  // writeDescriptor.
  if (!deferDescriptor) {
    if (Error err = writeDescriptor()) return err;
  }
  // Counts the accept thread too, so that stop does not close listenFd while it is being polled.
  if (!s.enter()) return Error("the engine double was halted");
  statePtr self = s_;
  if (Error err = startDetached([self] {
        acceptLoop(self);
        self->leave();
      })) {
    self->leave();
    return err;
  }
  return {};
}

Error devEngine::writeDescriptor() {
  json::Value d = json::Value::map();
  d.set("engine", textOf(s_->settings.current(), "engine", "9.9.9-dev"))
      .set("pid", static_cast<long long>(::getpid()))
      .set("pipe", s_->pipe);
  return writeFileAtomic(joinPath(s_->home, "sidecar.json"), json::encode(d, json::indented(false)) + "\n", 0600);
}

// Does not wait for threads, so one of the engine's own threads may call it. A second call returns
// early. The connections are closed outside the lock, which ends the reads in serve.
void devEngine::state::halt() {
  std::vector<std::shared_ptr<session>> open;
  {
    std::lock_guard<std::mutex> guard(mu);
    if (halted) return;
    halted = true;
    for (auto& w : sessions) {
      if (auto conn = w.lock()) open.push_back(conn);
    }
    sessions.clear();
  }
  life.cancel();
  if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
  for (auto& conn : open) conn->close();
}

void devEngine::halt() { s_->halt(); }

// Must not be called from a counted thread, which would wait for itself. The descriptors are
// closed once no thread can use them, the lock last, so another engine cannot take the home before
// the socket is closed. Setting them to -1 lets the destructor call this again.
void devEngine::stop() {
  halt();
  {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->changed.wait(lock, [&] { return s_->threads == 0; });
  }
  for (int* fd : {&s_->listenFd, &s_->wake[0], &s_->wake[1], &s_->lockFd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

int64_t devEngine::connections() const {
  std::lock_guard<std::mutex> guard(s_->mu);
  return s_->connections;
}

int64_t devEngine::count(std::string_view method) const {
  std::lock_guard<std::mutex> guard(s_->mu);
  auto it = s_->counts.find(method);
  return it == s_->counts.end() ? 0 : it->second;
}

// Oldest first, and only from the last 1000 messages of all methods together, so it can hold fewer
// than count reports.
std::vector<json::Value> devEngine::received(std::string_view method) const {
  std::lock_guard<std::mutex> guard(s_->mu);
  std::vector<json::Value> out;
  for (const auto& [m, msg] : s_->recent) {
    if (m == method) out.push_back(msg);
  }
  return out;
}

bool devEngine::waitForCount(std::string_view method, int64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->changed.wait_for(lock, limit, [&] {
    auto it = s_->counts.find(method);
    // At least n, so a count that has already gone past n returns true at once.
    return it != s_->counts.end() && it->second >= n;
  });
}

}  // namespace tovra::dev
