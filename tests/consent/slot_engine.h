// An engine client that keeps shared slots in memory with versions, records every call and can
// be made to fail or to see other writers, for the consent records and the keeper.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_client.h"
#include "json/json.h"
#include "run/cancel.h"

namespace tovra::testing {

class slotEngine : public engineClient {
 public:
  struct call_ {
    std::string method;
    std::string params;  // as encoded on the wire
  };

  // Answers "shared.get" and "shared.put" like the engine service (any other method is an
  // error). `before` runs first, outside the lock: it may change the slot (another writer),
  // block, or give an error or a raw result that is answered instead.
  Error call(const cancelToken& token, std::string_view method, const json::Value& params,
             const progressFn&, std::string& result) override {
    std::string encoded = json::encode(params);
    {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back({std::string(method), encoded});
    }
    if (before) {
      std::optional<std::string> raw;
      if (Error err = before(token, method, params, raw)) return err;
      if (raw) {
        result = *raw;
        return {};
      }
    }
    if (Error err = token.err()) return err;
    std::lock_guard<std::mutex> g(mu_);
    const json::Value* name = params.get("name");
    if (!name || name->str() != slotName_) return Error("unknown slot");
    if (method == "shared.get") {
      result = "{\"version\":" + std::to_string(version_) + ",\"value\":" +
               (value_ ? json::quoteString(*value_) : std::string("null")) + "}";
      return {};
    }
    if (method == "shared.put") {
      const json::Value* expected = params.get("expectedVersion");
      const json::Value* value = params.get("value");
      if (!expected || !value || !expected->asInt64() || !value->isString()) return Error("bad params");
      if (*expected->asInt64() != version_) {
        result = R"({"stored":false})";
        return {};
      }
      value_ = value->str();
      version_++;
      puts_++;
      result = R"({"stored":true})";
      return {};
    }
    return Error("unknown method");
  }

  void setToolsListener(toolsListener) override {}

  // Another writer: replaces the value and moves the version on.
  void write(std::optional<std::string> value) {
    std::lock_guard<std::mutex> g(mu_);
    value_ = std::move(value);
    version_++;
  }
  std::optional<std::string> value() {
    std::lock_guard<std::mutex> g(mu_);
    return value_;
  }
  int64_t version() {
    std::lock_guard<std::mutex> g(mu_);
    return version_;
  }
  int storedPuts() {
    std::lock_guard<std::mutex> g(mu_);
    return puts_;
  }
  std::vector<call_> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  int count(std::string_view method) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.method == method;
    return n;
  }

  std::function<Error(const cancelToken&, std::string_view method, const json::Value& params,
                      std::optional<std::string>& raw)>
      before;

 private:
  std::mutex mu_;
  std::string slotName_ = "tovra.agents";
  int64_t version_ = 7;  // a slot never written still has a version
  std::optional<std::string> value_;
  int puts_ = 0;
  std::vector<call_> calls_;
};

}  // namespace tovra::testing
