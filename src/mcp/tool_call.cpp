#include "mcp/tool_call.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "consent/agent.h"
#include "consent/consent.h"
#include "engine/route.h"
#include "mcp/server.h"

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
  std::string out;
  out.reserve(4 * ((data.size() + 2) / 3));
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (size_t left = data.size() - i) {
    uint32_t v = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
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

json::Value server::result(const CancelToken& token, const std::string& text, bool isError, const toolAnswer& answer) {
  json::Value content = json::Value::array();
  json::Value textItem = json::Value::map();
  textItem.set("type", "text").set("text", text);
  content.push(std::move(textItem));
  json::Value meta = json::Value::map();
  bool hasView = json::hasContent(answer.View);
  if (!isError && (!answer.Image.empty() || hasView) && consent_->mayReadResults(token)) {
    if (!answer.Image.empty()) {
      std::string bytes;
      if (Error err = readPicture(answer.Image, bytes)) {
        logf("picture %s left out: %v", answer.Image, err);
      } else {
        json::Value image = json::Value::map();
        image.set("type", "image").set("mimeType", "image/png").set("data", base64(bytes));
        content.push(std::move(image));
      }
    }
    if (hasView) meta.set("tovra/view", json::Value::raw(answer.View));
  }
  // A null id names no job the page could follow, so it counts as empty.
  if (answer.Job && !answer.Job->ID.empty() && answer.Job->ID != "null" && answer.Job->State == "running") {
    meta.set("tovra/job", json::Value::raw(answer.Job->ID));
  }
  json::Value r = json::Value::map();
  r.set("content", std::move(content)).set("isError", isError);
  if (!meta.members().empty()) r.set("_meta", std::move(meta));
  return r;
}

void server::call(const rpcMessage& msg) {
  std::string name, arguments, progressToken;
  json::Value params;
  if (!json::parse(msg.Params, params) && params.isObject()) {
    json::Fields(params).str("name", name).raw("arguments", arguments);
    if (const json::Value* meta = params.get("_meta"); meta && meta->isObject()) {
      json::Fields(*meta).raw("progressToken", progressToken);
    }
  }
  std::optional<listedTool> tool;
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
    replyError(msg.ID, -32602, "Unknown tool: " + name);
    return;
  }
  if (arguments.empty() || arguments == "null") arguments = "{}";

  auto [token, cancel] = makeCancel();
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    seq = ++callSeq_;
    inflight_[msg.ID] = inflightCall{cancel, seq};
  }
  callProgressFn progress = progressToken.empty() ? callProgressFn([](double, double, const std::string&) {})
                                                  : progressReporter(progressToken);
  std::thread([this, id = msg.ID, tool = std::move(*tool), arguments, token = token, cancel = cancel, seq, progress] {
    auto start = std::chrono::steady_clock::now();
    std::string text;
    bool isError = false;
    toolAnswer answer;
    consentVerdict verdict = consent_->check(token);
    if (!verdict.Allowed) {
      text = std::move(verdict.Text);
      isError = true;
    } else {
      routeResult r = route(token, engine_, arguments, progress, tool, agentJSON(consent_->who()), startApp_);
      text = std::move(r.text);
      isError = r.isError;
      answer = std::move(r.answer);
      if (!isError && json::hasContent(answer.Figures)) {
        std::string place = tool.Kind == "app" ? "The figures are shown in " + tool.Owner.Name + "."
                                               : "The figures are in the files it wrote.";
        text += consent_->figuresText(token, answer.Figures, place);
      }
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    bool cancelled = token.done();
    logf("tools/call %s took %d ms (error %v, cancelled %v)", tool.Name, static_cast<int64_t>(ms), isError, cancelled);
    if (!cancelled) reply(id, result(token, text, isError, answer));
    {
      // A later call that reused the id has its own entry, which stays.
      std::lock_guard lock(mu_);
      if (auto it = inflight_.find(id); it != inflight_.end() && it->second.seq == seq) inflight_.erase(it);
    }
    cancel();
  }).detach();
}

}  // namespace tovra
