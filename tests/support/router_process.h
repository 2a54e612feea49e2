// Drives the real tovra-mcp binary over pipes, the way an AI app does: one JSON message per
// line in, replies and notifications out, the log on standard error.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tovra::testing {

class routerProcess {
 public:
  // Starts the program with these arguments (after the program name) and extra environment
  // entries ("NAME=value"; "NAME=" with nothing after the sign removes NAME).
  routerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                const std::string& program = TOVRA_MCP_BIN);
  ~routerProcess();
  routerProcess(const routerProcess&) = delete;
  routerProcess& operator=(const routerProcess&) = delete;

  int pid() const { return pid_; }
  void send(const std::string& line);
  void closeInput();
  // The next line of standard output without its line break; none when the time passes or the
  // output ends first.
  std::optional<std::string> readLine(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // The next message on standard output, parsed; a null value when none arrives in time.
  json::Value readMessage(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // Reads messages until one has this id (its raw text); the others are kept in `skipped`.
  json::Value readReply(const std::string& id, std::chrono::milliseconds wait = std::chrono::seconds(20));
  // Sends a request and gives its reply.
  json::Value request(const std::string& id, const std::string& method, const std::string& params = "{}");
  // Waits for the process to end; its exit code, or 128 + signal.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Everything on standard output after the last line read (waits for the end of output).
  std::string restOfOutput(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // What the process wrote to standard error so far (all of it once it has ended).
  std::string errText();
  // Waits until a whole line of standard output waits to be read or standard error has grown;
  // false when the time passes or the output ends first.
  bool awaitOutput(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // Whether standard error is read (it is from the start): an AI app that never reads it lets
  // the pipe fill; reading again takes up what waited.
  void readsErr(bool on) { readsErr_ = on; }
  // Waits until standard error holds the fragment; false when the time passes first.
  bool waitForLog(const std::string& fragment, std::chrono::milliseconds limit = std::chrono::seconds(20));

  std::vector<json::Value> skipped;

 private:
  void drainErr(int timeoutMs);
  void readOut();  // one read of standard output into outBuf_
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  bool outEnded_ = false;
  bool readsErr_ = true;
  std::optional<int> status_;
};

// Runs the program to its end with the arguments and gives its exit code and both streams.
struct routerRunResult {
  int code = -1;
  std::string out, err;
};
routerRunResult runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                     const std::string& input = "", const std::string& program = TOVRA_MCP_BIN);

}  // namespace tovra::testing
