// Call routing: a tool call goes to the engine service as "tools.call" for the engine's own
// tools or "app.callTool" for an app's, the app is started when it is not running, and the
// engine's answer is read into a `toolAnswer`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/manifest.h"
#include "engine/engine_client.h"
#include "json/json.h"
#include "run/cancel.h"
#include "run/task.h"

namespace tovra {

struct toolJob {
  std::string ID;  // raw JSON
  std::string State;
};

// The engine service's answer to a tool call.
struct toolAnswer {
  std::string Text;
  std::vector<std::string> Files;
  std::string Figures;  // raw JSON
  std::string Image;
  std::string View;  // raw JSON
  std::optional<toolJob> Job;
};

// Reads an answer; `checked` says that the text is known to be one JSON value. With `textLiteral`,
// a text whose literal is already as json::appendQuoted writes it is not decoded: `Text` stays
// empty and the literal (quotes included) goes there, a view into `raw`.
Error decodeToolAnswer(std::string_view raw, toolAnswer& out, bool checked = false,
                       std::string_view* textLiteral = nullptr);

// A call's progress: value, total (0 for none) and message (empty for none).
using callProgressFn = std::function<void(double progress, double total, const std::string& message)>;

// Starts the owner's app: true when it is being started and the call is to be tried again;
// false with the reason for the AI app when it cannot be started.
using startAppFn = std::function<std::pair<bool, std::string>(const manifestOwner& owner)>;

struct routeResult {
  routeResult() = default;
  routeResult(routeResult&&) = default;
  routeResult& operator=(routeResult&&) = default;
  // Its text's buffer stays with the thread for the next call's.
  ~routeResult();

  // The text for the AI app. While `quoted`, it is held as the engine wrote it, as the JSON string
  // literal that the answer writes for it (quotes included): so the usual answer's text is neither
  // decoded nor escaped again. Whoever reads, changes or replaces it takes `decodedText()`.
  std::string text;
  bool quoted = false;
  toolAnswer answer;  // its Text moved into `text`, which it begins (empty while `quoted`)
  bool isError = false;
  Error cause;  // the error behind a failed call, when one is known

  std::string& decodedText();
  // Appends the text as a JSON string literal, as json::appendQuoted writes it.
  void appendQuotedText(std::string& out) const;
};

// Performs one tool call against the engine service, as a task that holds no thread while the
// engine works (the app start hook, which blocks, runs on the blocking pool). `caller` is the AI
// app's identity in its JSON form; `arguments` the raw arguments, checked JSON ({} where the AI
// app gave none), and `argumentsCompact` true when they are known to be as json::compacted writes
// them (they then go to the engine as they are). The outcome goes to `out` (a call's task holds
// it, so that a waiting call keeps one copy of it). Every argument must stay alive until the task
// ends.
task<void> route(const cancelToken& token, engineClient& engine, std::string_view arguments, bool argumentsCompact,
                 const callProgressFn& progress, const listedTool& tool, const json::Value& caller,
                 const startAppFn& startApp, routeResult& out);

// True when every string occurs somewhere in the text (true for an empty list).
bool mentionsAll(std::string_view text, const std::vector<std::string>& list);

}  // namespace tovra
