// The stored consent records: the document in the engine service's shared slot "tovra.agents"
// (one record per AI app), its JSON with unknown members kept, and versioned reads and writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "consent/agent.h"
#include "engine/engine_client.h"
#include "json/json.h"
#include "run/cancel.h"
#include "run/mutex.h"
#include "run/task.h"

namespace tovra {

// Members of a stored object that this router does not know: key -> raw JSON value.
using unknownMembers = std::map<std::string, std::string>;

// The record of one AI app: its identity as `identify` found it when the record was made, and
// what the user decided about it.
struct agentRecord : agentInfo {
  std::optional<bool> Allowed;  // use: true allowed, false refused, none not decided
  std::string AskedAt;          // a dialog on use is open since then (timestamp)
  std::string DecidedAt;        // when the user answered the dialog on use
  std::optional<bool> Results;  // reading results: true, false, or not decided
  std::string ResultsAskedAt;   // a dialog on results is open since then
  unknownMembers extra;

  const agentInfo& identity() const { return *this; }
};

// The stored consent document.
struct consentState {
  std::optional<bool> Enabled;  // false: no AI app may use tovra
  std::vector<agentRecord> Agents;
  unknownMembers extra;
};

// The slot's name in the engine service.
inline constexpr std::string_view consentSlotName = "tovra.agents";

// The unknown members of an object's raw JSON: all but the twelve keys that either kind of
// object knows ("enabled", "agents", "path", "name", ...). None for raw text that is no object.
unknownMembers unknownFields(std::string_view raw);

// The JSON text of an object whose known members were built in field order: with no unknown
// members that text as it is; otherwise every member, known and unknown, in sorted key order,
// a known member never replaced by an unknown one.
Error withFields(const json::Value& known, const unknownMembers& unknown, std::string& out);

// Reading and writing the two objects, unknown members kept.
Error readAgentRecord(const json::Value& v, agentRecord& out);
Error readConsentState(std::string_view text, consentState& out);
Error writeAgentRecord(const agentRecord& record, std::string& out);
Error writeConsentState(const consentState& state, std::string& out);

// The first record whose identity is the `same` AI app as the given one; null when none.
// Callers change the record they get in place.
agentRecord* find(consentState& state, const agentInfo& identity);
const agentRecord* find(const consentState& state, const agentInfo& identity);

// A timestamp text in UTC with whole seconds ("2026-01-05T10:20:30Z").
std::string stamp(std::chrono::system_clock::time_point t);
// The time passed since a timestamp (negative for one in the future); 2^62 ns for a text that
// is no timestamp or lies before 1970, so that it never counts as recent. It cannot overflow:
// the difference is capped at 2^62 ns either way.
std::chrono::nanoseconds sinceStamp(std::string_view text,
                                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Whether a dialog marked open at the stamp was opened less than `window` ago, so that nobody
// opens another. A stamp that is no timestamp, lies before 1970 or later than now plus the
// window counts as never asked: no router wrote it, and trusting it would hold every call
// waiting for a dialog that nobody shows.
bool askedRecently(std::string_view text, std::chrono::nanoseconds window,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Changes a freshly read document in place; true when there is something to write. It may be
// called several times (once per attempt) and must not block.
using consentMutation = std::function<bool(consentState& state)>;

// The shared slot reached through the engine client.
class consentSlot {
 public:
  // How `update` tries: attempts, and one deadline for all of them together.
  struct limits {
    int attempts = 8;
    steadyClock::duration deadline = std::chrono::seconds(10);
  };

  explicit consentSlot(engineClient& engine) : engine_(engine) {}
  consentSlot(engineClient& engine, limits l) : engine_(engine), limits_(l) {}

  // The document and the slot's version. A never-written slot, and a value that is not a
  // readable document (logged), give an empty document. Errors of the engine call come back
  // unchanged; a result that does not decode is an error too.
  Error read(const cancelToken& token, consentState& state, int64_t& version);
  // The same as a task that holds no thread while the engine answers. The document is shared
  // with every other read of the same bytes and never changes: a result byte for byte the same
  // as the last one is not decoded again.
  task<Error> readAsync(const cancelToken& token, std::shared_ptr<const consentState>& state, int64_t& version);
  // The same awaited in place, `co_await consentSlot::pendingRead(slot, token, state, version)`,
  // without a task frame of its own: every call reads the slot.
  class pendingRead;

  // Reads, mutates and writes with a version check, again on a conflict. What went wrong is in
  // the log; the result says only whether the slot now holds the change (true too when the
  // mutation found nothing to change).
  bool update(const consentMutation& mutation);

  // What the last read decoded, by the bytes it came from: the whole "shared.get" result, and
  // the document's own text, which another version of the slot may carry unchanged.
  struct lastRead {
    mutex mu;
    std::string result;
    std::string text;
    int64_t version = 0;
    std::shared_ptr<const consentState> state;  // null until a read decoded a document
    std::string spare;  // room for the next read's result
  };

 private:
  engineClient& engine_;
  limits limits_;
  lastRead last_;
};

class consentSlot::pendingRead {
 public:
  pendingRead(consentSlot& slot, const cancelToken& token, std::shared_ptr<const consentState>& state, int64_t& version)
      : slot_(slot), token_(token), state_(state), version_(version) {}
  pendingRead(const pendingRead&) = delete;
  pendingRead& operator=(const pendingRead&) = delete;

  bool await_ready() { return false; }
  // Starts the engine call, which resumes the awaiting task when it ends.
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> h);
  Error await_resume();

 private:
  using callAwaiter = decltype(std::declval<task<Error>>().operator co_await());

  consentSlot& slot_;
  const cancelToken& token_;
  std::shared_ptr<const consentState>& state_;
  int64_t& version_;
  // What the engine call borrows while it runs.
  std::string_view params_;
  progressFn noProgress_;
  std::string result_;
  std::optional<task<Error>> call_;
  std::optional<callAwaiter> awaiting_;
};

}  // namespace tovra
