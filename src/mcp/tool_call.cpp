#include "mcp/tool_call.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "base/log.h"
#include "consent/agent.h"
#include "consent/consent.h"
#include "engine/route.h"
#include "json/bytes.h"
#include "json/plain_literal.h"
#include "mcp/server.h"
#include "os/thread.h"
#include "run/kept_bytes.h"
#include "run/pool.h"
#include "run/reuse_alloc.h"

namespace tovra {

namespace {

bool pngName(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  std::string_view ext = path.substr(dot);
  if (ext.size() != 4) return false;
  const char want[] = ".png";
  for (size_t i = 0; i < 4; i++) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

}  // namespace

std::string base64(std::string_view data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Twelve bits at a time: a picture of megabytes is encoded with two look-ups per three bytes,
  // written in place rather than appended a character at a time.
  static const auto pairs = [] {
    std::array<char, 2 * 4096> t{};
    for (size_t v = 0; v < 4096; v++) {
      t[2 * v] = alphabet[v >> 6];
      t[2 * v + 1] = alphabet[v & 63];
    }
    return t;
  }();
  std::string out(4 * ((data.size() + 2) / 3), '=');
  char* o = out.data();
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3, o += 4) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    std::memcpy(o, &pairs[2 * (v >> 12)], 2);
    std::memcpy(o + 2, &pairs[2 * (v & 4095)], 2);
  }
  if (size_t left = data.size() - i) {
    uint32_t v = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    if (left == 2) o[2] = alphabet[(v >> 6) & 63];
  }
  return out;
}

Error readPicture(std::string_view path, std::string& out) {
  static const Error notPNG = fixedError("not a PNG file");
  out.clear();
  if (!pngName(path)) return notPNG;
  struct stat st;
  std::string p(path);
  if (::stat(p.c_str(), &st) != 0) return Error::sys(errno, "stat", path);
  // Only a regular file is a picture: a FIFO would hold the call forever, and a device such as
  // /dev/zero has no size and no end.
  if (!S_ISREG(st.st_mode)) return notPNG;
  auto tooLarge = [](int64_t size) {
    return Error(format("%d bytes, more than %d", size, maxPictureBytes));
  };
  if (st.st_size > maxPictureBytes) return tooLarge(st.st_size);
  // The path may name something else by now: open without waiting for a writer, look again,
  // and never read more than the limit and one byte.
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::sys(errno, "open", path);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return notPNG;
  }
  out.resize(static_cast<size_t>(maxPictureBytes) + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      out.clear();
      return Error::sys(err, "read", path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  if (static_cast<int64_t>(got) > maxPictureBytes) {
    out.clear();
    return tooLarge(std::max<int64_t>(st.st_size, static_cast<int64_t>(got)));
  }
  if (out.size() < 8 || out.compare(1, 3, "PNG") != 0) {
    out.clear();
    return notPNG;
  }
  return {};
}

namespace {

// What a call that the router could not run for want of memory or threads is told.
std::string outOfResourcesText(std::string_view why) {
  return format("The tovra router is out of resources (%s) and could not run this call. Call again in a moment.", why);
}

// The tool result of such a call.
json::Value outOfResources(std::string_view why) {
  json::Value textItem = json::Value::map();
  textItem.set("type", "text").set("text", outOfResourcesText(why));
  json::Value r = json::Value::map();
  r.set("content", json::Value::array({std::move(textItem)})).set("isError", true);
  return r;
}

// This thread's room for an answer's line. Not inlined: a task may go on on another thread after
// it waits, and each use must find the room of the thread it runs on.
[[gnu::noinline]] std::string& answerRoom() {
  thread_local std::string room;
  return room;
}

}  // namespace

callProgressFn server::progressReporter(const std::string& progressToken) {
  struct progressState {
    std::mutex mu;
    double last = 0;
  };
  auto st = std::make_shared<progressState>();
  return [this, st, progressToken](double progress, double total, const std::string& message) {
    {
      std::lock_guard lock(st->mu);
      if (progress <= st->last) {
        progress = st->last + 1;
        // From 2^53 on, adding 1 changes nothing: the next number up keeps the values rising.
        if (progress <= st->last) progress = std::nextafter(st->last, std::numeric_limits<double>::infinity());
        if (total > 0 && total < progress) total = 0;
      }
      st->last = progress;
    }
    json::Value params = json::Value::map();
    params.set("progressToken", json::Value::raw(progressToken)).set("progress", progress);
    if (total > 0) params.set("total", total);
    if (!message.empty()) params.set("message", message);
    json::Value m = json::Value::map();
    m.set("jsonrpc", "2.0").set("method", "notifications/progress").set("params", std::move(params));
    send(m);
  };
}

// The one answer of one tools/call. It owns the request's id, the way out and the call's entry
// among the calls in flight, so that every way a call ends answers it exactly once: with its
// result; with nothing when the call was cancelled or its answer could not be encoded; and, when
// nobody answered (an exception, a task that could not start or ended early), with the error
// that the router could not run the call.
class server::replyOnce {
 public:
  replyOnce(server& srv, std::string id) : srv_(&srv), id_(std::move(id)) {}
  replyOnce(replyOnce&& other) noexcept
      : srv_(std::exchange(other.srv_, nullptr)),
        id_(std::move(other.id_)),
        source_(std::move(other.source_)),
        seq_(other.seq_),
        answered_(other.answered_) {}
  replyOnce& operator=(replyOnce&&) = delete;
  ~replyOnce() {
    if (!srv_) return;
    try {
      fail("the call ended without an answer");
    } catch (const std::exception& e) {
      logf("tools/call %s could not be answered: %s", id_, e.what());
    }
    if (seq_ == 0) return;
    {
      // A later call that reused the id has its own entry, which stays.
      std::lock_guard lock(srv_->mu_);
      if (auto it = srv_->inflight_.find(id_); it != srv_->inflight_.end() && it->second.seq == seq_) {
        // The entry's node serves the next call.
        auto node = srv_->inflight_.extract(it);
        node.mapped() = inflightCall();
        if (srv_->inflightSpare_.empty()) srv_->inflightSpare_ = std::move(node);
      }
    }
    source_.finish();  // lets whatever still waits on the call's token go
  }

  const std::string& id() const { return id_; }

  // Makes the call cancellable by its id, until this answer is gone. A cancelled call is never
  // answered.
  void track(cancelSource source) {
    source_ = std::move(source);
    std::lock_guard lock(srv_->mu_);
    seq_ = ++srv_->callSeq_;
    if (auto it = srv_->inflight_.find(id_); it != srv_->inflight_.end()) {
      it->second = inflightCall{source_, seq_};
    } else if (!srv_->inflightSpare_.empty()) {
      srv_->inflightSpare_.key() = id_;
      srv_->inflightSpare_.mapped() = inflightCall{source_, seq_};
      srv_->inflight_.insert(std::move(srv_->inflightSpare_));
    } else {
      srv_->inflight_.emplace(id_, inflightCall{source_, seq_});
    }
  }
  // The tool result, as one line in parts. A send that throws (memory ran out) has sent nothing,
  // so the call is still to be answered, with the error.
  void send(const std::string_view* parts, size_t count, std::string* own) {
    if (answered_) return;
    srv_->sendParts(parts, count, own);
    answered_ = true;
  }
  // The error result of a call that the router could not run, for want of what `why` names;
  // nothing when the call was cancelled.
  void fail(std::string_view why) {
    if (std::exchange(answered_, true) || source_.token().done()) return;
    srv_->reply(id_, outOfResources(why));
  }
  // No answer at all.
  void drop() { answered_ = true; }

 private:
  server* srv_;  // none once moved away
  std::string id_;
  cancelSource source_;
  uint64_t seq_ = 0;  // 0 until tracked
  bool answered_ = false;
};

// What one call's task holds from the request to the answer.
struct server::toolCall {
  explicit toolCall(replyOnce r) : reply(std::move(r)) {}
  replyOnce reply;
  sharedLine line;                             // the request; `arguments` points into it
  std::optional<keptBytes::listing> keptLine;  // a long line, which a write that waits need not copy
  std::shared_ptr<const listedTool> tool;
  std::string_view arguments;
  bool argumentsCompact = false;  // as json::compacted writes them: they go to the engine as they are
  cancelToken token;
  callProgressFn progress;
};

task<void> server::resultsOf(toolCall& c, const toolAnswer& answer, std::string& picture, std::string_view& view) {
  bool hasView = json::hasContent(answer.View);
  if (!co_await consent_->mayReadResultsAsync(c.token)) co_return;
  if (!answer.Image.empty()) {
    // Reading a file blocks: the pool reads and encodes it, and the answer goes out from there.
    Error err;
    if (Error busy = co_await offload([&] {
          std::string bytes;
          err = readPicture(answer.Image, bytes);
          if (!err) picture = base64(bytes);
        })) {
      err = busy;
    }
    if (err) {
      logf("picture %s left out: %v", answer.Image, err);
      picture.clear();
    }
  }
  if (hasView) view = answer.View;
}

void server::answer(toolCall& c, const routeResult& r, std::string_view view, std::string& picture) {
  const toolAnswer& answer = r.answer;
  std::string_view job;  // what goes into "_meta", raw
  // A null id names no job the page could follow, so it counts as empty.
  if (answer.Job && !answer.Job->ID.empty() && answer.Job->ID != "null" && answer.Job->State == "running") {
    job = answer.Job->ID;
  }
  // The tool result as the encoder writes a map (keys sorted), put together here so that the
  // picture's Base64 text goes out as a part of its own, never copied into the line:
  // {"id":…,"jsonrpc":"2.0","result":{"_meta":…,"content":[{"text":…,"type":"text"},
  // {"data":…,"mimeType":"image/png","type":"image"}],"isError":…}}
  // Built in room of this thread's that the next answer reuses: nothing waits between here and
  // the send, which copies what it has to keep.
  std::string& head = answerRoom();
  head.reserve(96 + c.reply.id().size() + r.text.size() + view.size() + job.size());
  head = "{\"id\":";
  if (c.reply.id().empty()) {
    head += "null";
  } else {
    // The id was checked with its line: the usual number, with no white space to take out and
    // no string whose escapes may change, goes in as it stands.
    std::string_view id = c.reply.id();
    if (std::none_of(id.begin(), id.end(), [](char ch) { return ch == '"' || json::detail::isSpace(ch); })) {
      head += id;
    } else {
      std::string compacted;
      head += json::compacted(id, compacted);
    }
  }
  head += ",\"jsonrpc\":\"2.0\",\"result\":{";
  if (!view.empty() || !job.empty()) {
    json::Value meta = json::Value::map();
    if (!view.empty()) meta.set("tovra/view", json::Value::rawView(view));
    if (!job.empty()) meta.set("tovra/job", json::Value::rawView(job));
    head += "\"_meta\":";
    if (Error err = json::encode(meta, head)) {
      logf("marshal: %v", err);
      c.reply.drop();  // nothing is sent in place of a message that cannot be encoded
      return;
    }
    head += ',';
  }
  head += "\"content\":[{\"text\":";
  r.appendQuotedText(head);
  std::string_view end = r.isError ? "],\"isError\":true}}" : "],\"isError\":false}}";
  if (picture.empty()) {
    // The usual answer is one part: fewer for the way out to gather.
    head += ",\"type\":\"text\"}";
    head += end;
    std::string_view line = head;
    c.reply.send(&line, 1, nullptr);
  } else {
    head += ",\"type\":\"text\"},{\"data\":\"";
    std::string_view parts[] = {head, picture, "\",\"mimeType\":\"image/png\",\"type\":\"image\"}", end};
    c.reply.send(parts, 4, &picture);
  }
  // A rare long answer does not stay with the thread.
  if (head.capacity() > 4096) std::string().swap(head);
}

detail::detached server::runCall(std::shared_ptr<toolCall> c) {
  // Every call's task waits with this frame, so it holds one outcome and little else.
  auto start = std::chrono::steady_clock::now();
  routeResult r;
  std::string failure;
  try {
    consentVerdict verdict = co_await consent_->checkAsync(c->token);
    if (!verdict.Allowed) {
      r.decodedText() =
          verdict.Cause.is(errNoThread) ? outOfResourcesText(verdict.Cause.text()) : std::move(verdict.Text);
      r.isError = true;
    } else {
      // Only an app's tools tell the engine who calls.
      json::Value caller;
      if (c->tool->Owner.ID != "engine") caller = agentJSON(co_await consent_->whoAsync());
      co_await route(c->token, engine_, c->arguments, c->argumentsCompact, c->progress, *c->tool, caller, startApp_, r);
      if (r.cause.is(errNoThread)) r.decodedText() = outOfResourcesText(r.cause.text());
      if (!r.isError && json::hasContent(r.answer.Figures)) {
        std::string place = c->tool->Kind == "app" ? "The figures are shown in " + c->tool->Owner.Name + "."
                                                   : "The figures are in the files it wrote.";
        std::string figures = co_await consent_->figuresTextAsync(c->token, r.answer.Figures, place);
        r.decodedText() += figures;
      }
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    bool cancelled = c->token.done();
    // The answer goes out before its log line: the AI app waits for the one, nobody for the other.
    if (cancelled) {
      c->reply.drop();
    } else {
      // Only a picture or a view needs the consent to read results: a plain answer waits for
      // nothing, and takes no frame of its own.
      std::string picture;  // Base64
      std::string_view view;
      if (!r.isError && (!r.answer.Image.empty() || json::hasContent(r.answer.View))) {
        co_await resultsOf(*c, r.answer, picture, view);
      }
      answer(*c, r, view, picture);
    }
    // "tools/call %s took %d ms (error %v, cancelled %v)", written without reading a format.
    logJoin("tools/call ", c->tool->Name, " took ", static_cast<int64_t>(ms), " ms (error ", r.isError, ", cancelled ",
            cancelled, ")");
  } catch (const std::exception& e) {
    // Memory or threads ran out under the call: it is answered, and the router goes on.
    failure = e.what();
  }
  if (!failure.empty()) {
    logf("tools/call %s failed: %s", c->tool->Name, failure);
    c->reply.fail(failure);
  }
  // The call's answer leaves the calls in flight when the last holder of the call lets it go.
}

void server::call(const rpcMessage& msg, bool& owned) {
  std::string decodedName, progressToken;
  std::string_view name, arguments = msg.Arguments, token;
  if (!msg.Name.empty() && msg.Name.front() == '"' && !json::plainLiteral(msg.Name, name)) {
    (void)json::unquote(msg.Name, decodedName);
    name = decodedName;
  }
  // The line was checked when it was read: its parts are split without checking them again.
  if (!msg.Meta.empty()) json::pickMembers(msg.Meta, {{"progressToken", &token}}, true);
  // A null token names nothing to report progress to.
  if (token != "null") progressToken = token;
  std::shared_ptr<const listedTool> tool;
  auto look = [&] {
    std::lock_guard lock(mu_);
    if (auto it = tools_.find(name); it != tools_.end()) tool = it->second;
  };
  look();
  if (!tool) {
    reload();
    look();
  }
  if (!tool) {
    replyError(msg.ID, -32602, "Unknown tool: " + std::string(name));
    return;
  }
  bool argumentsCompact = msg.ArgumentsCompact;
  if (arguments.empty() || arguments == "null") {
    arguments = "{}";
    argumentsCompact = true;
  }

  // From here the request is answered exactly once, whichever way out is taken.
  replyOnce reply(*this, msg.ID);
  owned = true;
  std::shared_ptr<toolCall> c;
  try {
    // Made here and mostly let go on the engine's reading thread.
    c = std::allocate_shared<toolCall>(reuseAlloc<toolCall>(), std::move(reply));
    c->line = msg.Line;
    if (msg.Line && msg.Line->size() >= keptBytes::worthListing) c->keptLine.emplace(msg.Line, *msg.Line);
    c->tool = std::move(tool);
    c->arguments = arguments;
    c->argumentsCompact = argumentsCompact;
    cancelSource source = cancelSource::make();
    c->token = source.token();
    c->reply.track(std::move(source));
    c->progress = progressToken.empty() ? callProgressFn([](double, double, const std::string&) {})
                                        : progressReporter(progressToken);
    // The call runs here until it first waits (for the engine's answer), then wherever that
    // answer arrives, and frees itself at its end; no thread is started for it.
    runCall(c);
  } catch (const std::exception& e) {
    logf("tools/call %s failed: %s", name, e.what());
    (c ? c->reply : reply).fail(e.what());
  }
}

}  // namespace tovra
