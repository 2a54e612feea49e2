// The consent keeper: before every tool call it finds the user's decision for the calling AI app,
// asking with a dialog (shared by every waiting call) when there is none; and it words figures.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "consent/agent.h"
#include "consent/dialog.h"
#include "consent/records.h"
#include "engine/engine_client.h"
#include "run/cancel.h"
#include "run/single_flight.h"
#include "run/task.h"
#include "run/wait.h"

namespace tovra {

// What the stored document says about an AI app.
struct consentDecision {
  bool Allowed = false;
  std::string Text;      // the refusal text when not allowed
  bool Decided = false;  // false: the document does not decide the matter
};

// Whether a call may go on, and when it may not, the text for the AI app's user.
struct consentVerdict {
  bool Allowed = false;
  std::string Text;
  Error Cause;  // the error behind a refusal that no decision made, when one is known
};

// The decision that the document holds for the identity.
consentDecision decision(const consentState& state, const agentInfo& identity);
// The texts of the two dialogs.
std::string consentText(const agentInfo& me);
std::string resultsText(const agentInfo& me);

class consent {
 public:
  // What the keeper reaches outside with, and how long it waits.
  struct settings {
    identifyFunc identify = tovra::identify;
    dialogFunc showDialog = showConsentDialog;
    steadyClock::duration consentWait = std::chrono::seconds(40);  // how long a call waits for the user
    steadyClock::duration consentPoll = std::chrono::seconds(1);   // how often a waiting call reads the slot
    std::chrono::nanoseconds askWindow = std::chrono::minutes(2);  // a dialog this recent is not opened again
    consentSlot::limits update;
    // Closes the dialogs that are showing (their answer is then none) and keeps new ones away.
    std::function<void()> closeDialogs = tovra::closeDialogs;
    // How long the router's end waits for closed dialogs' marks to be cleared.
    steadyClock::duration closeWait = std::chrono::seconds(5);
  };

  explicit consent(engineClient& engine);
  consent(engineClient& engine, settings s);
  // Waits for the dialog tasks that are still running (in the router the keeper is never ended).
  ~consent();
  consent(const consent&) = delete;
  consent& operator=(const consent&) = delete;

  // The AI app's own name from MCP initialize. Set after the first `who`, it changes nothing.
  void setClient(std::string name);

  // Each question below is a task that holds no thread while it waits (for the engine, the
  // user's answer or the next poll), and also a blocking form for code that is not a task.

  // The calling AI app, identified on the first call (on the blocking pool; concurrent first
  // callers wait for that one identification).
  task<agentInfo> whoAsync();
  agentInfo who();
  // May this call go on? Asks the user when nothing is decided, and waits for the answer up to
  // `consentWait`; gives "cancelled" as soon as the token ends.
  task<consentVerdict> checkAsync(const cancelToken& token);
  consentVerdict check(const cancelToken& token);
  // What an answer with figures gets appended: the figures when the user allows results, else
  // words about them (the place text first); asks about results in the background. Empty when
  // the slot cannot be read.
  task<std::string> figuresTextAsync(const cancelToken& token, std::string_view figures, std::string_view place);
  std::string figuresText(const cancelToken& token, std::string_view figures, std::string_view place);
  // The stored decision on reading results; it never asks.
  task<bool> mayReadResultsAsync(const cancelToken& token);
  bool mayReadResults(const cancelToken& token);

  // The router's end: the dialogs of this keeper that are showing are closed, so that none
  // outlives the router, and their ask marks are cleared (as for a dialog that could not be
  // shown), so that the next router asks at once; waits up to `closeWait` for that.
  void closeDialogs();

  // The slot the records live in.
  consentSlot& slot() { return slot_; }
  // Dialog tasks running now.
  size_t heldTasks();

 private:
  // One dialog on use: fires when it ends, with its answer; every waiting call watches it.
  struct dialogSignal {
    asyncEvent ended;
    consentAnswer answer = answerNone;  // under mu_, set before `ended` fires
    Error notShown;                     // why the dialog task could not run at all
  };

  // The identified caller, which never changes once set; null before.
  const agentInfo* identified();
  void ask(const agentInfo& me, const std::shared_ptr<dialogSignal>& signal);
  // Marks the record, shows the dialog and records its answer; gives the answer.
  consentAnswer askAndRecord(const agentInfo& me);
  // Clears this app's ask mark, so that the next call may ask at once.
  void clearAskMark(const agentInfo& me);
  void endDialog(const std::shared_ptr<dialogSignal>& signal, consentAnswer answer, Error notShown = {});
  void askResults(const agentInfo& me);
  // Runs a dialog task on the blocking pool; `notStarted` runs instead when no thread is free.
  void startTask(std::function<void()> task, std::function<void(const Error&)> notStarted);

  engineClient& engine_;
  settings settings_;
  consentSlot slot_;

  std::mutex mu_;
  std::condition_variable tasksEnded_;
  std::string client_;
  bool identified_ = false;
  singleFlight identifying_;  // joined under mu_
  agentInfo agent_;  // written once, before identified_ is set
  std::atomic<bool> knownAgent_{false};  // identified_, for readers that take no lock
  std::shared_ptr<dialogSignal> asking_;
  bool askingResults_ = false;
  size_t runningTasks_ = 0;
};

}  // namespace tovra
