// tovra-dev-engine: a stand-in for tovra's engine service that speaks its protocol over a Unix
// domain socket, for tests, benchmarks and trying the router on a machine without tovra.
//
// It is a real program (main.cpp) and a library that tests run in-process (`devEngine`).
//
// Command line. It accepts the Java runtime's argument list exactly as the router builds it, so
// the router starts it as it starts the real engine (TOVRA_ENGINE_JAVA=<this program>,
// TOVRA_ENGINE_JAR=<any file>):
//   tovra-dev-engine [JVM options] -cp JAR com.tovra.sidecar.Sidecar --home DIR [--require-signed] [options]
// or directly:
//   tovra-dev-engine [--home DIR]               serve DIR (default: the router's engine home)
//   tovra-dev-engine control [--home DIR] JSON  merge JSON's members into DIR/control.json
// Everything before the main class is taken as the Java runtime's (recorded, otherwise unused).
// Engine options it does not know are recorded and ignored.
//
// Files in its home:
//   sidecar.json   the descriptor {"engine", "pid", "pipe"}, written once it listens
//   sidecar.sock   the socket; when that path would not fit a socket address, a short path
//                  "/tmp/tovra-dev-engine-UID-HASH.sock" instead (HASH from the home's path)
//   sidecar.lock   held while it serves; a second instance for the same home says "running"
//   launch.json    how it was started: {"args", "classPath", "engineOptions", "jvmOptions",
//                  "mainClass", "pid", "requireSigned", "threads"} (threads: TOVRA_ENGINE_THREADS)
//   shared.json    the shared slots stored with "persist": true, kept across restarts
//   requests.jsonl every message it received, one per line, while "record" is true
//   results/, pictures/  the files its default tool answers write
// The program ends on SIGTERM or SIGINT (removing its descriptor and socket) and also when its
// home folder is removed, so that test folders never leave engines behind.
//
// Settings. "dev-engine.json" (the settings file) and "control.json" (the control file) in the
// home are JSON objects; a member of the control file replaces the settings file's member of the
// same name. Both are read again whenever one of them changed, before each request, so a test
// or a person changes the engine's behaviour while it runs. Members (all optional):
//
//  Start (read once at start):
//   "status"            "ready" (default): serve and print {"_sidecar":"ready","pipe":P};
//                       "running": print {"_sidecar":"running"}, serve, and write the descriptor
//                         only after "descriptorDelayMs" (an engine that another program started);
//                       "refused": print {"_sidecar":"refused","reason":R} and exit 1;
//                       "exit": print the "output" lines and exit with "exitCode" (default 1)
//                         before any status line;
//                       "silent": print the "output" lines, then nothing, serving nothing.
//   "reason"            the refusal's reason.
//   "output"            lines (strings) printed before the status line.
//   "statusDelayMs"     wait before the status line.
//   "descriptorDelayMs" see "running".
//
//  Protocol:
//   "engine"            the engine version in the handshake and descriptor (default "9.9.9-dev").
//   "protocol"          the protocol version it reports (default "0.33").
//   "signed"            the handshake's "peer": {"signed"} (default false).
//   "handshakeError"    {"code", "message"}: the handshake is answered with this error.
//   "replaceAfterHandshake"  true: "$/engineReplaced" follows every handshake reply.
//   "refuse"            a reason: each connection's first request gets "$/refused" with it, and
//                       the connection is closed.
//   "slowMs"            every reply waits this long (cancellable).
//   "tools"             the tool definitions "tools.list" gives (default: the six engine tools).
//   "toolsResult"       the whole raw result of "tools.list" instead (for example {}).
//   "apps"              {"explorer": true, ...}: the apps that run; app.callTool for another one
//                       gives -32050, after waiting up to its "waitMs" for the app to run.
//   "old"               true: app.callTool is unknown (-32601).
//   "putConflicts"      N: the next N "shared.put" answer "stored": false, as if another writer
//                       had just stored (each bumps the version); counted again when N changes.
//   "record"            true: append each received message to requests.jsonl.
//   "answers"           scripts for tool calls, by tool name ("tools.call") or by "app/tool"
//                       and then tool name ("app.callTool"). A script is an object:
//       "text", "files", "figures", "image", "view", "job"   the answer's members, as given;
//       "result"        the raw result instead (any JSON, also not an object);
//       "error"         {"code", "message", "data"}: an error reply instead;
//       "delayMs"       wait before anything else (cancellable);
//       "notify"        notifications sent first: objects {"method", "params"}; "token" (the
//                       request id) is added to params unless given; "$/log", "$/queue",
//                       "$/progress", or any other;
//       "tokenAsString" true: tokens are sent as digit strings;
//       "gapMs"         wait between notifications;
//       "replaced"      true: send "$/engineReplaced" before the reply;
//       "refuse"        a reason: send "$/refused" and close instead of replying;
//       "close"         true: close the connection instead of replying;
//       "exit"          true: the engine stops at once (the program exits with 3; a descriptor
//                       naming a dead socket stays behind);
//       "body"          a text sent as one well-framed body instead of the reply;
//       "wire"          a text sent as raw bytes instead of the reply (malformed frames);
//       "runMs"         how long the tool runs: longer than the call's "answerWithinMs" and it
//                       answers with a running job that check_job follows.
//       "hold"          N ("tools.call" only): the call waits, without a thread of its own, until
//                       N calls of this tool wait; then all of them are answered as their scripts
//                       say, in arrival order, on the thread that received the last one (so 1
//                       answers each call at once on its connection's own thread, where its waits
//                       hold up that connection). A held call that is cancelled is answered with
//                       -32800 at once; the held calls of a connection that ends are dropped.
//   Without a script the six engine tools answer as a small fixed model would (writing their
//   result files under the home), and app tools echo their call.
//
// A cancelled request ("$/cancelRequest") is answered with the error -32800.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace tovra::dev {

// The error `start` gives when another engine double already serves the home.
extern const Error::constant errAlreadyServing;  // "another engine service already serves this home"

// One engine double serving one home.
class devEngine {
 public:
  explicit devEngine(std::string home);
  ~devEngine();  // stops it
  devEngine(const devEngine&) = delete;
  devEngine& operator=(const devEngine&) = delete;

  // Takes the home, listens on its socket and (unless `deferDescriptor`) writes the descriptor.
  Error start(bool deferDescriptor = false);
  Error writeDescriptor();
  // The socket path.
  const std::string& pipe() const;
  const std::string& home() const;

  // Ends every connection and stops listening, like an engine that died: the descriptor stays.
  // Safe from any thread, also from inside a request.
  void halt();
  // Halts and waits for all of its threads; not from inside a request.
  void stop();
  // What a script's "exit" does; `halt` unless set (the program exits the process).
  void setExitHook(std::function<void()> hook);

  // What it has seen, for tests.
  int64_t connections() const;
  int64_t count(std::string_view method) const;
  // The last messages received with this method (at most the last 1000 messages kept).
  std::vector<json::Value> received(std::string_view method) const;
  // Waits until `count(method)` reaches n; false when `limit` passes first.
  bool waitForCount(std::string_view method, int64_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct state;

 private:
  std::shared_ptr<state> s_;
};

// The socket path for a home (see above).
std::string socketPathFor(std::string_view home);

// Merges the members into the control file of the home (replacing members of the same name).
Error updateControl(std::string_view home, const json::Value& members);
// Replaces the settings file of the home.
Error writeSettings(std::string_view home, const json::Value& settings);

// The six engine tools it lists by default, as raw JSON (an array of tool definitions).
std::string_view defaultToolsJSON();

// The program: gives its exit code.
int runProgram(int argc, const char* const* argv);

}  // namespace tovra::dev
