#include "engine/route.h"

#include "base/format.h"
#include "base/text.h"
#include "engine/sidecar_conn.h"
#include "run/pool.h"

namespace tovra {

namespace {

constexpr int64_t answerWithinMs = 40000;
constexpr int64_t appWaitMs = 120000;
constexpr int appWaitSeconds = 120;

bool hasCode(const Error& err, int64_t code) {
  const rpcError* rpc = err.rpc();
  return rpc && rpc->Code == code;
}

// The room of a call's engine answer, of its compacted arguments and of its answer's text, kept
// by the thread that a call ends on for the next call that starts there: so a small call takes no
// heap for them. Large rooms are let go rather than kept.
struct callRoom {
  std::string result;
  std::string args;
  std::string text;
};
constexpr size_t keptRoom = size_t{64} << 10;

// Not inlined: a task may go on on another thread after it waits, and a thread-local's address
// must not be kept across that.
[[gnu::noinline]] callRoom& roomHere() {
  thread_local callRoom room;
  return room;
}

// Gives `s`'s buffer to this thread's room when it is larger than the one kept there.
void giveRoom(std::string& s, std::string callRoom::*which) {
  std::string& kept = roomHere().*which;
  if (s.capacity() <= keptRoom && kept.capacity() < s.capacity()) kept.swap(s);
}

// A room taken from this thread's for one call, given back to the thread the call ends on.
class roomLease {
 public:
  roomLease(std::string& s, std::string callRoom::*which) : s_(s), which_(which) {
    s_.swap(roomHere().*which_);
    s_.clear();
  }
  ~roomLease() { giveRoom(s_, which_); }
  roomLease(const roomLease&) = delete;
  roomLease& operator=(const roomLease&) = delete;

 private:
  std::string& s_;
  std::string callRoom::*which_;
};

}  // namespace

namespace {

// The usual answer, read without building values: an object whose "text" and "image" are strings
// (or null) and that has no "files" or "job". False when the answer is anything else, which is
// then read in full, with the full reader's errors.
bool decodePlainAnswer(std::string_view raw, toolAnswer& out, bool checked, std::string_view* textLiteral) {
  std::string_view text, files, figures, image, view, job;
  if (!json::pickMembers(raw, {{"text", &text},
                               {"files", &files},
                               {"figures", &figures},
                               {"image", &image},
                               {"view", &view},
                               {"job", &job}},
                          checked)) {
    return false;
  }
  out.Figures = figures;
  out.View = view;
  auto stringOrNull = [](std::string_view v) { return v.empty() || v == "null" || v.front() == '"'; };
  if (!stringOrNull(text) || !stringOrNull(image) || !(files.empty() || files == "null") ||
      !(job.empty() || job == "null")) {
    return false;
  }
  // An empty text is no answer: its literal is left to the decoding, whose empty Text says so.
  if (textLiteral && text.size() > 2 && json::literalAsQuoted(text)) {
    *textLiteral = text;
  } else if (!text.empty() && text != "null" && json::unquote(text, out.Text)) {
    return false;
  }
  if (!image.empty() && image != "null" && json::unquote(image, out.Image)) return false;
  return true;
}

// Empties an answer in place: cheaper than assigning a new one, and its rooms are kept.
void clearAnswer(toolAnswer& a) {
  a.Text.clear();
  a.Files.clear();
  a.Figures.clear();
  a.Image.clear();
  a.View.clear();
  a.Job.reset();
}

}  // namespace

Error decodeToolAnswer(std::string_view raw, toolAnswer& out, bool checked, std::string_view* textLiteral) {
  clearAnswer(out);
  if (textLiteral) *textLiteral = {};
  if (decodePlainAnswer(raw, out, checked, textLiteral)) return {};
  clearAnswer(out);
  if (textLiteral) *textLiteral = {};
  json::Value v;
  if (Error err = json::parse(raw, v)) return err;
  json::Fields f(v);
  f.str("text", out.Text).strList("files", out.Files).raw("figures", out.Figures).str("image", out.Image);
  f.raw("view", out.View);
  if (!f.ok()) return f.error();
  if (const json::Value* job = v.isObject() ? v.get("job") : nullptr; job && !job->isNull()) {
    toolJob j;
    json::Fields jf(*job);
    jf.raw("id", j.ID).str("state", j.State);
    if (!jf.ok()) return jf.error();
    out.Job = std::move(j);
  }
  return {};
}

routeResult::~routeResult() { giveRoom(text, &callRoom::text); }

std::string& routeResult::decodedText() {
  if (quoted) {
    std::string plain;
    (void)json::unquote(text, plain);  // cannot fail: the literal was checked when it was taken
    text = std::move(plain);
    quoted = false;
  }
  return text;
}

void routeResult::appendQuotedText(std::string& out) const {
  if (quoted) {
    out += text;
  } else {
    json::appendQuoted(out, text);
  }
}

bool mentionsAll(std::string_view text, const std::vector<std::string>& list) {
  for (const auto& s : list) {
    if (text.find(s) == std::string_view::npos) return false;
  }
  return true;
}

task<void> route(const cancelToken& token, engineClient& engine, std::string_view arguments, bool argumentsCompact,
                 const callProgressFn& progress, const listedTool& tool, const json::Value& caller,
                 const startAppFn& startApp, routeResult& out) {
  // What a success leaves as it was is reset here; the answer is emptied where it is read, and a
  // failure resets the whole outcome.
  out.text.clear();
  out.quoted = false;
  out.isError = false;
  out.cause = Error();
  auto fail = [&out](std::string text, Error cause = {}) {
    out = routeResult();
    out.text = std::move(text);
    out.isError = true;
    out.cause = std::move(cause);
  };
  progressFn adapter = [&progress](const std::string& raw) {
    progressInfo p = progressOf(raw);
    progress(p.value, p.total, p.message);
  };

  std::string result;
  roomLease resultRoom(result, &callRoom::result);
  Error err;
  if (tool.Owner.ID == "engine") {
    // The params as the encoder writes this map ({"answerWithinMs":…,"arguments":…,"name":…}),
    // put together here so that the arguments go from the AI app's line to the engine as they
    // are when they are compact already, as they usually are.
    std::string compactArgs, name;
    roomLease argsRoom(compactArgs, &callRoom::args);
    std::string_view nameText = tool.Name;
    bool plainName = tool.plainName || json::quotesAsIs(nameText);
    if (!plainName) nameText = name = json::quoteString(tool.Name);
    static const std::string head = "{\"answerWithinMs\":" + std::to_string(answerWithinMs) + ",\"arguments\":";
    std::string_view args = argumentsCompact ? arguments : json::compacted(arguments, compactArgs);
    std::string_view parts[] = {head, args, plainName ? ",\"name\":\"" : ",\"name\":", nameText,
                                plainName ? "\"}" : "}"};
    // Compacted arguments may be large: a request that has to wait takes them rather than a copy.
    err = co_await engine.callEncodedAsync(token, "tools.call", parts, 5, adapter, result,
                                           args.data() == compactArgs.data() ? &compactArgs : nullptr);
  } else {
    json::Value params = json::Value::map();
    params.set("answerWithinMs", answerWithinMs).set("app", tool.Owner.ID).set("arguments", json::Value::rawView(arguments));
    params.set("caller", caller).set("tool", tool.Name);
    err = co_await engine.callAsync(token, "app.callTool", params, adapter, result);
    if (hasCode(err, -32050)) {
      std::pair<bool, std::string> started;
      if (Error busy = co_await offload([&] { started = startApp(tool.Owner); })) {
        fail(busy.text(), busy);
        co_return;
      }
      if (!started.first) {
        fail(started.second);
        co_return;
      }
      progress(0, 0, "Starting " + tool.Owner.Name + "; the first start after an install or update can take 20 seconds.");
      params.set("waitMs", appWaitMs);
      result.clear();
      err = co_await engine.callAsync(token, "app.callTool", params, adapter, result);
      if (hasCode(err, -32050)) {
        fail(format("%s did not start in %d seconds, so %s could not run. Open %s once, then call again.",
                    tool.Owner.Name, appWaitSeconds, tool.Name, tool.Owner.Name));
        co_return;
      }
    }
    if (hasCode(err, -32601)) {
      fail(format("%s is not available yet: the engine service on this machine does not pass calls on to %s. Update tovra.",
                  tool.Name, tool.Owner.Name));
      co_return;
    }
  }
  if (err) {
    fail(err.text(), err);
    co_return;
  }
  std::string_view literal;
  if (decodeToolAnswer(result, out.answer, engine.checksResults(), &literal) ||
      (literal.empty() && out.answer.Text.empty())) {
    fail("The tool finished but its answer could not be read.");
    co_return;
  }
  if (!literal.empty()) {
    // `result` goes back to the thread's room when the call ends, the text when its answer is out.
    if (out.text.capacity() < literal.size()) out.text.swap(roomHere().text);
    out.text.assign(literal);
    out.quoted = true;
  } else {
    out.text = std::move(out.answer.Text);
  }
  if (!out.answer.Files.empty() && !mentionsAll(out.decodedText(), out.answer.Files)) {
    out.text += "\n\nWritten: " + joinWords(out.answer.Files, ", ");
  }
}

}  // namespace tovra
