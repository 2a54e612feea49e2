// The two ways the benchmark makes a call, each kept in flight as many at a time as asked: as an
// MCP "tools/call" line to a server on a program's pipes (the router, or the SDK's server), and
// as a minimal direct client of the engine double making the engine requests the router makes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "conduit.h"

namespace bench {

// Looks at a call's result (the raw "result" member) and gives what is wrong with it, or "".
using answerCheck = std::function<std::string(std::string_view result)>;

class lane {
 public:
  virtual ~lane() = default;
  // Starts call number `n`.
  virtual void begin(int64_t n) = 0;
  // Sends and receives for up to `ms`; appends the numbers of the calls that finished. False
  // with `fault` set when something went wrong.
  virtual bool pump(int ms, std::vector<int64_t>& done) = 0;
  std::string fault;
};

// "tools/call" of `tool` with the raw `arguments`, one line each, on a server's pipes. Lines
// other than answers to its calls (notifications) are passed over.
class mcpLane : public lane {
 public:
  mcpLane(conduit& io, std::string tool, std::shared_ptr<const std::string> arguments, answerCheck check);
  void begin(int64_t n) override;
  bool pump(int ms, std::vector<int64_t>& done) override;

 private:
  conduit& io_;
  std::string tool_;
  std::shared_ptr<const std::string> arguments_;
  answerCheck check_;
  std::unordered_map<int64_t, int64_t> calls_;  // request id -> call number
};

// Sends one request and waits for its reply; the raw "result", or fails the run.
std::string mcpRequest(conduit& io, int64_t id, std::string_view method, std::string_view params, int waitMs);

// A minimal client of the engine service: one socket, requests pipelined by id, no thread of its
// own. Each call is what the router sends for a tool call: "shared.get" of the consent slot,
// then "tools.call" of `tool` with the raw `arguments`.
class directLane : public lane {
 public:
  directLane(const std::string& socketPath, std::string tool, std::shared_ptr<const std::string> arguments,
             answerCheck check);
  void begin(int64_t n) override;
  bool pump(int ms, std::vector<int64_t>& done) override;

 private:
  void request(int64_t n, bool consent);
  struct pending {
    int64_t n;
    bool consent;
  };
  std::unique_ptr<conduit> io_;
  std::string tool_;
  std::shared_ptr<const std::string> arguments_;
  answerCheck check_;
  int64_t lastId_ = 0;
  std::unordered_map<int64_t, pending> calls_;
};

}  // namespace bench
