// The real router over pipes with the engine double behind it, started by the router itself as
// it starts the real engine, all in one temporary folder; helpers to script the engine, seed
// the consent records and read what the engine received.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/router_process.h"
#include "support/temp_dir.h"

namespace tovra::e2e {

using namespace std::chrono_literals;

// A named pipe in the test's folder, held open for reading, that stand-in programs (an app, a
// dialog) write a line to when they start: the test waits on it instead of polling files.
class startSignal {
 public:
  explicit startSignal(std::string path);
  ~startSignal();
  startSignal(const startSignal&) = delete;
  startSignal& operator=(const startSignal&) = delete;
  const std::string& path() const { return path_; }
  // The next line written to the pipe; none when `limit` passes first.
  std::optional<std::string> next(std::chrono::milliseconds limit = 20s);

 private:
  std::string path_;
  int fd_ = -1;
  std::string buf_;
};

class harness {
 public:
  harness();

  testing::tempDir dir;
  std::string routerHome() const { return dir.at("r"); }
  std::string engineHome() const { return dir.at("sidecar"); }

  // Replaces the engine's settings file with these members (a JSON object's text); "record" is
  // always added, so that every message the engine receives lands in requests.jsonl.
  void engineSettings(const std::string& members = "{}");
  // Merges members into the engine's control file while it runs.
  void control(const std::string& members);
  // Seeds the consent slot, before the engine starts, with a record for this test program:
  // allowed to use tovra, and reading results as given (absent when none).
  void allowThisProgram(std::optional<bool> results);
  // The consent document as the engine stores it; empty when nothing was stored.
  std::string consentDocument();

  // How the stand-in app behaves once started.
  enum class appKind {
    stays,          // runs until the test's folder goes
    exits,          // ends at once
    notExecutable,  // cannot be started at all
  };
  // An app's manifest whose launch command is a stand-in app: it writes "PID ARGS" to the
  // start signal `launched`, then behaves as `kind` says.
  void appManifest(const std::string& owner, const std::string& name, const std::string& toolsJSON,
                   const std::vector<std::string>& args = {}, appKind kind = appKind::stays);
  std::unique_ptr<startSignal> launched;

  // A stand-in for the dialog program that writes its process id to `shown` when it shows, and
  // then waits like a user who does not answer; gives the environment that makes the router
  // use it (pass it to `start`).
  std::vector<std::string> unansweredDialog(const startSignal& shown);

  // The router, with the engine's variables set and no display (so no dialog), plus `env`.
  std::unique_ptr<testing::routerProcess> start(const std::vector<std::string>& env = {});
  // initialize (with a client name) and notifications/initialized.
  static void initialize(testing::routerProcess& router);

  // Every message the engine received with this method, in order.
  std::vector<json::Value> received(const std::string& method);
  // Waits until the engine has received `n` messages with this method, watching the file that
  // records them; false when `limit` passes first.
  bool awaitReceived(const std::string& method, size_t n, std::chrono::milliseconds limit = 20s);
  // The process id that the engine's descriptor names; 0 when there is none.
  int enginePid();

  // This test program's path: the caller the router names.
  static std::string selfPath();
};

// A tools/call request line; `progressToken` is raw JSON, empty for none; `arguments` raw JSON,
// empty to leave the member out.
std::string callLine(const std::string& id, const std::string& name, const std::string& arguments = "{}",
                     const std::string& progressToken = "");

// The reply to this id (its raw text), also when it came while the test waited for another
// message and was kept in `skipped` (from where it is taken); a null value when none comes.
json::Value replyTo(testing::routerProcess& router, const std::string& id);

// The messages among `messages` with this method.
std::vector<json::Value> withMethod(const std::vector<json::Value>& messages, const std::string& method);

// Parses JSON text, failing the test when it does not parse.
json::Value parsed(const std::string& text);

// A tool result's text, and whether it is an error.
std::string textOf(const json::Value& reply);
bool isError(const json::Value& reply);

// The threads a process has now (its entries in /proc/PID/task); 0 when it is gone.
size_t threadsOf(int pid);
// Waits until the process, a child of any process, has ended, with every file it held closed;
// false when `limit` passes first.
bool awaitEnd(int pid, std::chrono::milliseconds limit = 20s);

}  // namespace tovra::e2e
