// libFuzzer target: the MCP server's dispatch. Every line of the input is decoded with
// decodeMessage and handled by one server that lives for the whole run, as its read loop does;
// what it writes goes to a pipe that a thread drains. Behind it stands the engine double of
// mcp_double.h, which answers each tools/call as the call's arguments say (`spec`): at once,
// from a thread of its own, from the blocking pool, or only when the call is cancelled or the
// input has ended.
// Leading lines that begin with "#" are not sent: they choose the consent document ("#refused",
// "#disabled", "#noresults", "#unreadable"; otherwise the caller may use tovra and read results).
//
// Once every call has ended (each call holds its request line, so the last line freed marks the
// last call ended), the output must be: lines of compact JSON objects; exactly the answer that
// each message calls for, once, its "id" the request's id compacted (null when it has none);
// nothing for notifications; for tools/call a tool result or -32602; nothing for a call
// cancelled while the engine held it; progress only under a token that a call gave, rising.
//
// The router logs every call on standard error, so the target has libFuzzer silence that
// (-close_fd_mask=2, added to the flags) and reports failed properties on a copy of it. Set
// TOVRA_FUZZ_LOG=1 to see the router's log and each input's output when reproducing an input.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_double.h"

namespace {

harness& theHarness() {
  static harness* h = new harness;  // lives as long as the process, as the router's server does
  return *h;
}


// Reads the message as decodeMessage promises to, from a whole parse, and compares.
void checkDecoded(std::string_view line, const Error& err, const rpcMessage& msg) {
  json::Value v;
  bool ok = !json::parse(line, v) && v.isObject();
  std::string jsonrpc, method;
  auto text = [&](std::string_view key, std::string& out) {
    const json::Value* m = ok ? v.get(key) : nullptr;
    if (!m || m->isNull()) return;
    if (m->isString()) out = m->str();
    else ok = false;
  };
  text("jsonrpc", jsonrpc);
  text("method", method);
  check(ok == !err, ok ? "a message does not decode" : "a line that is no message decodes", line);
  if (!ok) return;
  const json::Value* id = v.get("id");
  const json::Value* params = v.get("params");
  check(msg.JSONRPC == jsonrpc && msg.Method == method && msg.ID == (id ? id->raw() : "") &&
            msg.Params == (params ? params->raw() : ""),
        "a message decodes into other fields", line);
  // The members of a params object that a tool call reads, as the whole parse finds them.
  auto member = [&](std::string_view key) -> std::string {
    const json::Value* m = params && params->isObject() ? params->get(key) : nullptr;
    return m ? m->raw() : "";
  };
  check(msg.Name == member("name") && msg.Arguments == member("arguments") && msg.Meta == member("_meta"),
        "a message's params decode into other members", line);
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::reportFd() = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  // The server is built, and the caller identified, before the router's log is silenced.
  if (!theHarness().showLog) {
    // Flags given on the command line come later, so they win.
    static std::vector<char*> args;
    static char quiet[] = "-close_fd_mask=2";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, quiet);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
  }
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(theHarness().home, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness& h = theHarness();
  std::string_view input = fuzz::text(data, size);
  consentMode mode = consentMode::allowed;
  while (!input.empty() && input.front() == '#') {
    size_t nl = input.find('\n');
    std::string_view word = input.substr(1, nl == std::string_view::npos ? std::string_view::npos : nl - 1);
    if (word == "refused") mode = consentMode::refused;
    if (word == "disabled") mode = consentMode::disabled;
    if (word == "noresults") mode = consentMode::noResults;
    if (word == "unreadable") mode = consentMode::unreadable;
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
  }
  h.engine->begin(mode);
  expectations want(h, mode);

  // Lines as the read loop takes them: up to and including each line break; the last one
  // without a break counts too; blank ones are skipped.
  while (!input.empty()) {
    size_t nl = input.find('\n');
    size_t len = nl == std::string_view::npos ? input.size() : nl + 1;
    std::string_view text = input.substr(0, len);
    input.remove_prefix(len);
    if (blank(text)) continue;
    rpcMessage msg;
    Error err = decodeMessage(h.lines.make(text), msg);
    checkDecoded(text, err, msg);
    if (err) {
      want.parseError();
      h.srv->replyError("null", -32700, "parse error");  // as the read loop answers
      continue;
    }
    want.message(msg);
    h.srv->handle(msg);
  }

  h.engine->releaseHeld();
  check(h.lines.waitForNone(), "a call did not end within 10 seconds");
  // Answers that the pipe did not take at once go out from a pool thread: they go first.
  check(h.srv->flush(callLimit), "the output did not go out within 10 seconds");
  std::string output = h.drain->collect();
  if (h.showLog) (void)!::write(fuzz::reportFd(), output.data(), output.size());
  want.verify(output);
  return 0;
}
