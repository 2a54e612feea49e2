// The interface through which the server, the routing and the consent records reach the engine
// service, so that each can also run against another implementation of it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"
#include "run/cancel.h"
#include "run/task.h"

namespace tovra {

// Receives one progress payload (raw JSON) of a call; runs on the connection's reading task.
using progressFn = std::function<void(const std::string& raw)>;
// Receives the engine's version and its tool list (raw JSON) after each new connection.
using toolsListener = std::function<void(const std::string& engineVersion, const std::string& toolsRaw)>;

class engineClient {
 public:
  virtual ~engineClient() = default;
  // Calls a method; `result` receives the raw JSON result. `progress` may be empty.
  virtual Error call(const cancelToken& token, std::string_view method, const json::Value& params,
                     const progressFn& progress, std::string& result) = 0;
  // The same as a task that holds no thread while it waits. The arguments must stay alive until
  // the task ends (await it at once). By default `call` runs on the blocking pool.
  virtual task<Error> callAsync(const cancelToken& token, std::string_view method, const json::Value& params,
                                const progressFn& progress, std::string& result);
  // The same with params already written as the router writes JSON (compact, keys sorted, its
  // escapes), in parts that go out joined, in order: a call's arguments pass from the AI app's
  // line to the engine without a copy. The parts must stay alive until the task ends. `own`,
  // when given, is a string behind one of the parts that a request which has to wait may take
  // rather than copy (a request whose part was taken so is not sent a second time). By default
  // the parts are read back into a value for `callAsync`.
  virtual task<Error> callEncodedAsync(const cancelToken& token, std::string_view method,
                                       const std::string_view* params, size_t count, const progressFn& progress,
                                       std::string& result, std::string* own = nullptr);
  virtual void setToolsListener(toolsListener listener) = 0;
  // True when every result this client gives is known to be one JSON value (its reader checked
  // it), so that readers of a result need not check it again.
  virtual bool checksResults() const { return false; }
};

}  // namespace tovra
