#include "engine/engine_client.h"

#include "run/pool.h"

namespace tovra {

task<Error> engineClient::callAsync(const CancelToken& token, std::string_view method, const json::Value& params,
                                    const ProgressFn& progress, std::string& result) {
  Error err;
  if (Error busy = co_await offload([&] { err = call(token, method, params, progress, result); })) co_return busy;
  co_return err;
}

}  // namespace tovra
