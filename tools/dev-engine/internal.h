// What the engine double's files share: its settings, one connection, one request being answered,
// and the default answers of the six engine tools.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <vector>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dev-engine/dev_engine.h"
#include "engine/stream.h"
#include "json/json.h"
#include "run/cancel.h"

namespace tovra::dev {

// Reading settings members with defaults.
const json::Value* member(const json::Value& obj, std::string_view key);
std::string textOf(const json::Value& obj, std::string_view key, std::string_view fallback = {});
int64_t intOf(const json::Value& obj, std::string_view key, int64_t fallback = 0);
bool flagOf(const json::Value& obj, std::string_view key);

// The merged settings and control files, read again when either changed.
class settingsStore {
 public:
  explicit settingsStore(std::string home) : home_(std::move(home)) {}
  json::Value current();

 private:
  struct stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const stamp&) const = default;
  };
  static stamp stampOf(const std::string& path);
  std::string home_;
  std::mutex mu_;
  bool loaded_ = false;
  stamp settingsStamp_, controlStamp_;
  json::Value merged_;
};

// One connection from a client.
struct session {
  explicit session(int fd) : stream(std::make_shared<fdStream>(fd)) {}
  Error writeRaw(std::string_view bytes);
  void close() { stream->close(); }

  std::shared_ptr<fdStream> stream;
  std::mutex writeMu;  // serialises whole frames; held across the write it exists for
  std::mutex mu;
  std::map<std::string, cancelFunc> calls;  // in flight, by the raw request id
  bool sawRequest = false;
};

// One request being answered.
struct callContext {
  std::shared_ptr<devEngine::state> engine;
  std::shared_ptr<session> conn;
  std::string id;  // raw JSON
  std::string method;
  json::Value params;
  json::Value settings;
  cancelToken token;

  void reply(std::string_view rawResult);
  void replyValue(const json::Value& result);
  void replyError(int64_t code, std::string_view message, std::string_view dataRaw = {});
  void replyCancelled();
  // A notification; "token" (this request's id) is added to object params that lack one.
  void notify(std::string_view method, json::Value params, bool tokenAsString = false);
  // Waits; false (after answering the request as cancelled) when the request was cancelled.
  bool wait(std::chrono::milliseconds span);
};

// A job: a tool call that went on after its answer time.
struct job {
  std::string tool;
  json::Value answer;
  steadyClock::time_point started, doneAt;
  bool cancelled = false;
};

// A shared slot.
struct slot {
  int64_t version = 0;
  std::string value;  // raw JSON; empty when never written
  bool persist = false;
};

struct devEngine::state : std::enable_shared_from_this<devEngine::state> {
  explicit state(std::string h) : home(std::move(h)), settings(home) {}

  // Counts a thread of the engine; false once halted (the thread must not start).
  bool enter();
  void leave();
  // Ends every connection and stops listening; safe from any thread.
  void halt();

  std::string home, pipe;
  settingsStore settings;
  int listenFd = -1, lockFd = -1;
  int wake[2] = {-1, -1};
  cancelPair life = makeCancel();
  std::function<void()> exitHook;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  int threads = 0;
  bool halted = false;
  std::vector<std::weak_ptr<session>> sessions;
  int64_t connections = 0;
  std::map<std::string, int64_t, std::less<>> counts;
  std::deque<std::pair<std::string, json::Value>> recent;

  std::mutex slotMu;
  bool slotsLoaded = false;
  std::map<std::string, slot, std::less<>> slots;
  int64_t saveSeq = 0;
  std::string conflictsSetting;
  int64_t conflictsLeft = 0;
  std::mutex saveMu;  // serialises writes of shared.json; held across the write it exists for
  int64_t savedSeq = 0;

  std::mutex holdMu;
  std::map<std::string, std::vector<std::shared_ptr<callContext>>, std::less<>> held;  // by tool name

  std::mutex jobMu;
  std::map<int64_t, job> jobs;
  int64_t lastJob = 0;
  int64_t lastFile = 0;
};

// Tool calls whose script says "hold": kept without a thread each until enough of them wait, then
// all answered by `answer`, in arrival order, on the thread that received the last one. False
// when the call's script does not hold it.
bool holdCall(const std::shared_ptr<callContext>& c, const std::function<void(callContext&)>& answer);
// Answers the held call with this raw id on this connection as cancelled; false when none is held.
bool cancelHeld(devEngine::state& engine, const session& conn, std::string_view id);
// Forgets the held calls of a connection that ended.
void dropHeld(devEngine::state& engine, const session& conn);

// Answers one request by its method.
void dispatch(callContext& c);
// The shared slots' two methods.
void sharedGet(callContext& c);
void sharedPut(callContext& c);

// The default answer of an engine tool, or an error carrying an rpcError.
Error engineToolAnswer(callContext& call, std::string_view tool, const json::Value& args, json::Value& answer);
// Registers a job and gives its number.
int64_t addJob(devEngine::state& engine, std::string tool, json::Value answer, steadyClock::time_point started,
               steadyClock::time_point doneAt);

}  // namespace tovra::dev
