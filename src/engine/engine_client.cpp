/*
 * Runs the blocking `call` on the pool for awaiting tasks, with pre-encoded params first parsed
 * back into a value.
 */
#include "engine/engine_client.h"

#include "run/pool.h"

namespace tovra {

task<Error> engineClient::callAsync(const cancelToken& token, std::string_view method, const json::Value& params,
                                    const progressFn& progress, std::string& result) {
  Error err;
  // An error from `offload` itself wins over `err`, which only `call` sets.
  if (Error busy = co_await offload([&] { err = call(token, method, params, progress, result); })) co_return busy;
  co_return err;
}

task<Error> engineClient::callEncodedAsync(const cancelToken& token, std::string_view method,
                                           const std::string_view* params, size_t count, const progressFn& progress,
                                           std::string& result, std::string*) {
  std::string text;
  // A part alone need not be valid JSON: `{"a":` and `1}` parse only once joined.
  for (size_t i = 0; i < count; i++) text += params[i];
  json::Value value;
  if (Error err = json::parse(text, value)) co_return err;
  // `value` lives in this frame, so it outlasts the awaited call that borrows it.
  co_return co_await callAsync(token, method, value, progress, result);
}

}  // namespace tovra
