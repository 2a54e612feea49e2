// The consent keeper: before every tool call it finds the user's decision for the calling AI app,
// asking with a dialog (shared by every waiting call) when there is none; and it words figures.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "consent/agent.h"
#include "consent/dialog.h"
#include "consent/records.h"
#include "engine/engine_client.h"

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
    Clock::duration consentWait = std::chrono::seconds(40);  // how long a call waits for the user
    Clock::duration consentPoll = std::chrono::seconds(1);   // how often a waiting call reads the slot
    std::chrono::nanoseconds askWindow = std::chrono::minutes(2);  // a dialog this recent is not opened again
    consentSlot::limits update;
  };

  explicit consent(engineClient& engine);
  consent(engineClient& engine, settings s);
  // Waits for the dialog tasks that are still running (in the router the keeper is never ended).
  ~consent();
  consent(const consent&) = delete;
  consent& operator=(const consent&) = delete;

  // The AI app's own name from MCP initialize. Set after the first `who`, it changes nothing.
  void setClient(std::string name);
  // The calling AI app, identified on the first call.
  agentInfo who();
  // May this call go on? Asks the user when nothing is decided, and waits for the answer up to
  // `consentWait`; gives "cancelled" as soon as the token ends.
  consentVerdict check(const CancelToken& token);
  // What an answer with figures gets appended: the figures when the user allows results, else
  // words about them (the place text first); asks about results in the background. Empty when
  // the slot cannot be read.
  std::string figuresText(const CancelToken& token, std::string_view figures, std::string_view place);
  // The stored decision on reading results; it never asks.
  bool mayReadResults(const CancelToken& token);

  // The slot the records live in.
  consentSlot& slot() { return slot_; }
  // Dialog tasks the keeper still holds: running ones, and ended ones not yet joined (they are
  // joined when the next task starts).
  size_t heldTasks();

 private:
  // One dialog on use: fired when it ends, with its answer; every waiting call watches it.
  struct dialogSignal {
    bool fired = false;
    consentAnswer answer = answerNone;
  };

  void ask(const agentInfo& me, const std::shared_ptr<dialogSignal>& signal);
  void askResults(const agentInfo& me);
  void startTask(std::function<void()> task);

  engineClient& engine_;
  settings settings_;
  consentSlot slot_;

  std::once_flag once_;
  agentInfo agent_;

  std::mutex mu_;
  std::condition_variable changed_;  // a dialog on use ended
  std::string client_;
  std::shared_ptr<dialogSignal> asking_;
  bool askingResults_ = false;
  // A dialog task, and whether it has ended (so that joining it does not wait).
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<task> tasks_;
};

}  // namespace tovra
