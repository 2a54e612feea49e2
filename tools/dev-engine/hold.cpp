// Held tool calls: thousands of calls in flight at once cost the engine double no thread each, so
// a benchmark or test can keep a router's calls waiting until all of them have arrived.
#include <algorithm>

#include "dev-engine/internal.h"

namespace tovra::dev {

bool holdCall(const std::shared_ptr<callContext>& c, const std::function<void(callContext&)>& answer) {
  std::string tool = textOf(c->params, "name");
  const json::Value* answers = member(c->settings, "answers");
  const json::Value* script = answers ? member(*answers, tool) : nullptr;
  int64_t count = script ? intOf(*script, "hold") : 0;
  if (count <= 0) return false;
  std::vector<std::shared_ptr<callContext>> ready;
  {
    std::lock_guard<std::mutex> guard(c->engine->holdMu);
    auto& waiting = c->engine->held[tool];
    waiting.push_back(c);
    if (static_cast<int64_t>(waiting.size()) < count) return true;
    ready.swap(waiting);
  }
  for (const auto& call : ready) {
    call->token = call->engine->life.token;
    answer(*call);
  }
  return true;
}

bool cancelHeld(devEngine::state& engine, const session& conn, std::string_view id) {
  std::shared_ptr<callContext> found;
  {
    std::lock_guard<std::mutex> guard(engine.holdMu);
    for (auto& [tool, waiting] : engine.held) {
      auto it = std::find_if(waiting.begin(), waiting.end(),
                             [&](const auto& c) { return c->conn.get() == &conn && c->id == id; });
      if (it == waiting.end()) continue;
      found = *it;
      waiting.erase(it);
      break;
    }
  }
  if (!found) return false;
  found->replyCancelled();
  return true;
}

void dropHeld(devEngine::state& engine, const session& conn) {
  std::lock_guard<std::mutex> guard(engine.holdMu);
  for (auto& [tool, waiting] : engine.held) {
    std::erase_if(waiting, [&](const auto& c) { return c->conn.get() == &conn; });
  }
}

}  // namespace tovra::dev
