#include "consent/consent.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "consent/dialog_text.h"
#include "run/pool.h"

namespace tovra {

namespace {

// Every dialog has this title.
constexpr std::string_view dialogTitle = "tovra";

agentRecord& findOrAppend(consentState& state, const agentInfo& me) {
  if (agentRecord* record = find(state, me)) return *record;
  agentRecord fresh;
  static_cast<agentInfo&>(fresh) = me;
  state.Agents.push_back(std::move(fresh));
  return state.Agents.back();
}

// A slot that cannot be read refuses the call with the error's own text; a read that failed
// because the call was cancelled ends it like any other cancellation.
consentVerdict readFailed(const cancelToken& token, const Error& err) {
  if (token.done()) return {false, "cancelled", {}};
  return {false, err.text(), err};
}

}  // namespace

consentDecision decision(const consentState& state, const agentInfo& identity) {
  if (state.Enabled && !*state.Enabled) {
    return {false,
            "tovra is set not to let AI apps use it. The user can change this in tovra Vozudazo's settings, under AI apps.",
            true};
  }
  const agentRecord* record = find(state, identity);
  if (record && record->Allowed) {
    if (*record->Allowed) return {true, "", true};
    return {false,
            format("The user has not allowed %s to use tovra. They can allow it in tovra Vozudazo's settings, under AI apps.",
                   label(identity)),
            true};
  }
  return {false, "", false};
}

std::string consentText(const agentInfo& me) {
  // The caller chooses its own name (and script path): each goes in on one line of its own.
  const agentInfo shown = shownInDialog(me);
  std::string program;
  if (me.isScript()) {
    std::string nameNote;
    if (me.Name != scriptName("", me.Script, me.Runtime)) {
      nameNote = ", and the name " + shown.Name + " is the one it gives itself";
    }
    program = format(
        "Script: %s\nRun by: %s, %s\n\nA script carries no publisher's signature: tovra knows it only by the script it "
        "runs%s. Allow it only if you set up this AI app yourself.",
        shown.Script, shown.Runtime, shown.Path, nameNote);
  } else {
    program = "Program: " + shown.Path;
  }
  return format(
      "%s wants to use tovra.\n\nIf you allow it, it can open the models and data files it names, calculate models, "
      "learn models from data, and write the results as new files. In the tovra modeller it can read the model you "
      "have open, and change it after asking you each time. It cannot change your settings or your licence.\n\n%s\n\n"
      "You can withdraw this later in tovra Vozudazo's settings, under AI apps.\n\nAllow %s to use tovra?",
      label(shown), program, shown.Name);
}

std::string resultsText(const agentInfo& me) {
  const agentInfo shown = shownInDialog(me);
  return format(
      "%s wants to read the results of its calculations in tovra: probabilities and other figures from your "
      "models.\n\nIf you allow it, the figures go to %s and to the AI service it uses. If you don't, it still "
      "calculates and writes the results to files, and its answers give a summary and the file names without the "
      "figures.\n\nYou can change this later in tovra Vozudazo's settings, under AI apps.\n\nAllow %s to read results?",
      label(shown), shown.Name, shown.Name);
}

consent::consent(engineClient& engine) : consent(engine, settings{}) {}

consent::consent(engineClient& engine, settings s)
    : engine_(engine), settings_(std::move(s)), slot_(engine_, settings_.update) {}

consent::~consent() {
  std::unique_lock<std::mutex> lock(mu_);
  tasksEnded_.wait(lock, [this] { return runningTasks_ == 0; });
}

// Dialog tasks wait for a person; they run on the blocking pool, which lets their threads go
// when they end.
void consent::startTask(std::function<void()> run, std::function<void(const Error&)> notStarted) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    runningTasks_++;
  }
  // A task that throws ends as one that could not run: its waiting calls are told, and no
  // dialog is left marked as open in this router.
  Error err = defaultPool().run([this, run = std::move(run), notStarted] {
    try {
      run();
    } catch (...) {
      Error why = caughtError();
      logf("a dialog task failed: %v", why);
      notStarted(why);
    }
    std::lock_guard<std::mutex> guard(mu_);  // held while notifying: the keeper may go right after
    runningTasks_--;
    tasksEnded_.notify_all();
  });
  if (!err) return;
  logf("could not start a dialog task: %v", err);
  {
    std::lock_guard<std::mutex> guard(mu_);
    runningTasks_--;
    tasksEnded_.notify_all();
  }
  notStarted(err);
}

void consent::closeDialogs() {
  settings_.closeDialogs();
  std::unique_lock<std::mutex> lock(mu_);
  if (!tasksEnded_.wait_for(lock, settings_.closeWait, [this] { return runningTasks_ == 0; })) {
    logf("%d dialog tasks still running at the end", static_cast<int64_t>(runningTasks_));
  }
}

size_t consent::heldTasks() {
  std::lock_guard<std::mutex> guard(mu_);
  return runningTasks_;
}

void consent::setClient(std::string name) {
  std::lock_guard<std::mutex> guard(mu_);
  client_ = std::move(name);
}

task<agentInfo> consent::whoAsync() {
  for (;;) {
    std::optional<singleFlight::ticket> flight;
    std::string client;
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (identified_) co_return agent_;
      flight.emplace(identifying_.join());
      client = client_;
    }
    if (!flight->leads()) {
      co_await flight->landed();
      continue;
    }
    // Identifying runs programs (ps, codesign) and reads /proc: it blocks, so it goes to the
    // pool; when that fails (no thread, or the identification threw) it is tried once here. If
    // it throws again, the caller's call is answered with the error, and the flight lands all the
    // same (on every way out), so that the next call tries again.
    agentInfo found;
    if (co_await offload([&] { found = settings_.identify(client); })) found = settings_.identify(client);
    if (found.isScript()) {
      logf("serving %s: %s running %s", label(found), found.Path, found.Script);
    } else {
      logf("serving %s at %s", label(found), found.Path);
    }
    {
      std::lock_guard<std::mutex> guard(mu_);
      agent_ = found;
      identified_ = true;
      knownAgent_.store(true, std::memory_order_release);
    }
    co_return found;
  }
}

agentInfo consent::who() { return runSync(whoAsync()); }

const agentInfo* consent::identified() {
  // Set once, after the identity is written, and never cleared: read without the lock.
  return knownAgent_.load(std::memory_order_acquire) ? &agent_ : nullptr;
}

task<consentVerdict> consent::checkAsync(const cancelToken& token) {
  // Once the caller is identified, its identity stays as it is: it is read in place.
  agentInfo found;
  const agentInfo* known = identified();
  if (!known) {
    found = co_await whoAsync();
    known = &found;
  }
  const agentInfo& me = *known;
  std::shared_ptr<const consentState> state;
  int64_t version = 0;
  if (Error err = co_await consentSlot::pendingRead(slot_, token, state, version)) co_return readFailed(token, err);
  consentDecision d = decision(*state, me);
  if (d.Decided) co_return consentVerdict{d.Allowed, d.Text, {}};

  const agentRecord* record = find(*state, me);
  bool recent = record && askedRecently(record->AskedAt, settings_.askWindow);

  std::shared_ptr<dialogSignal> watched;
  bool start = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!asking_ && !recent) {
      asking_ = std::make_shared<dialogSignal>();
      start = true;
    }
    watched = asking_;
  }
  if (start) {
    try {
      startTask([this, me, watched] { ask(me, watched); },
                [this, watched](const Error& err) { endDialog(watched, answerNone, err); });
    } catch (...) {
      // The dialog never started: no call may be left waiting for it.
      endDialog(watched, answerNone, caughtError());
    }
  }

  const steadyClock::time_point giveUp = steadyClock::now() + settings_.consentWait;
  steadyClock::time_point nextPoll = steadyClock::now() + settings_.consentPoll;
  consentAnswer answered = answerNone;  // the user's answer in the dialog this call waited for
  for (;;) {
    bool dialogEnded = false;
    wakeReason woke = co_await waitFor(token, std::min(giveUp, nextPoll), watched ? &watched->ended : nullptr);
    if (woke == wakeReason::done) co_return consentVerdict{false, "cancelled", {}};
    if (woke == wakeReason::ready) {
      consentAnswer answer;
      Error notShown;
      {
        std::lock_guard<std::mutex> guard(mu_);
        answer = watched->answer;
        notShown = watched->notShown;
      }
      if (answer == answerNone) {
        co_return consentVerdict{
            false,
            format("The user has not allowed %s to use tovra yet, and no dialog could be shown on this machine. "
                   "They can allow it in tovra Vozudazo's settings, under AI apps; then call the tool again.",
                   label(me)),
            notShown};
      }
      answered = answer;
      watched.reset();
      dialogEnded = true;
    }
    if (!dialogEnded) {
      steadyClock::time_point now = steadyClock::now();
      if (now >= giveUp) {
        co_return consentVerdict{
            false, format("tovra is waiting for the user to allow %s in the dialog on their screen. Ask them to "
                          "answer it, then call the tool again.",
                          label(me)),
            {}};
      }
      nextPoll = now + settings_.consentPoll;
    }
    if (Error err = co_await slot_.readAsync(token, state, version)) co_return readFailed(token, err);
    d = decision(*state, me);
    if (d.Decided) co_return consentVerdict{d.Allowed, d.Text, {}};
    if (answered != answerNone) {
      // The user answered but the answer could not be stored (the engine failed under the
      // record): the calls that waited for it go on with it rather than wait for a record
      // that will not come. The next call asks again.
      consentState withAnswer = *state;
      findOrAppend(withAnswer, me).Allowed = answered == answerAllow;
      d = decision(withAnswer, me);
      co_return consentVerdict{d.Allowed, d.Text, {}};
    }
  }
}

consentVerdict consent::check(const cancelToken& token) { return runSync(checkAsync(token)); }

void consent::ask(const agentInfo& me, const std::shared_ptr<dialogSignal>& signal) {
  consentAnswer answer = answerNone;
  Error failed;
  try {
    answer = askAndRecord(me);
  } catch (...) {
    // Memory ran out somewhere between the mark and the answer's record. Whatever the user
    // answered is not stored, so the mark goes too: the next call may ask again at once
    // instead of waiting for a dialog that nobody will record.
    failed = caughtError();
    logf("the dialog for %s failed: %v", label(me), failed);
    answer = answerNone;
    try {
      clearAskMark(me);
    } catch (...) {
      logf("the dialog for %s failed: %v", label(me), caughtError());
    }
  }
  endDialog(signal, answer, failed);
}

consentAnswer consent::askAndRecord(const agentInfo& me) {
  logf("asking the user to allow %s", label(me));
  slot_.update([&](consentState& state) {
    agentRecord& record = findOrAppend(state, me);
    if (record.Allowed) return false;
    record.AskedAt = stamp(std::chrono::system_clock::now());
    return true;
  });

  // The dialog is shown even when the record could not be marked.
  consentAnswer answer = settings_.showDialog(dialogTitle, consentText(me));
  logf("the user's answer for %s: %v", label(me), static_cast<int>(answer));

  if (answer == answerAllow || answer == answerDeny) {
    auto record = [&](consentState& state) {
      agentRecord& record = findOrAppend(state, me);
      record.Allowed = answer == answerAllow;
      record.AskedAt.clear();
      record.DecidedAt = stamp(std::chrono::system_clock::now());
      return true;
    };
    // A connection that ended under the record is made anew by a second try: the user's answer
    // is not lost, and the mark it replaces does not keep the next call waiting for a dialog.
    if (!slot_.update(record)) slot_.update(record);
  } else {
    // Nobody could be asked: clear the mark so that the next call may ask again at once.
    clearAskMark(me);
  }
  return answer;
}

void consent::clearAskMark(const agentInfo& me) {
  slot_.update([&](consentState& state) {
    agentRecord* record = find(state, me);
    if (!record || record->Allowed || record->AskedAt.empty()) return false;
    record->AskedAt.clear();
    return true;
  });
}

void consent::endDialog(const std::shared_ptr<dialogSignal>& signal, consentAnswer answer, Error notShown) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    signal->answer = answer;
    signal->notShown = std::move(notShown);
    if (asking_ == signal) asking_.reset();
  }
  signal->ended.fire();  // every waiting call goes on here, one after the other, until it next waits
}

task<std::string> consent::figuresTextAsync(const cancelToken& token, std::string_view figures, std::string_view place) {
  const agentInfo me = co_await whoAsync();
  std::shared_ptr<const consentState> state;
  int64_t version = 0;
  if (co_await slot_.readAsync(token, state, version)) co_return std::string();
  const agentRecord* record = find(*state, me);
  if (record && record->Results) {
    if (*record->Results) co_return "\n\nFigures (JSON):\n" + std::string(figures);
    co_return format(
        "\n\n%s The user has not allowed %s to read results in its answers; they can allow it in tovra Vozudazo's or "
        "modeller's settings, under AI apps.",
        place, label(me));
  }
  bool recent = record && askedRecently(record->ResultsAskedAt, settings_.askWindow);
  bool start = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!askingResults_ && !recent) {
      askingResults_ = true;
      start = true;
    }
  }
  if (start) {
    startTask([this, me] { askResults(me); },
              [this](const Error&) {
                std::lock_guard<std::mutex> guard(mu_);
                askingResults_ = false;
              });
  }
  co_return format(
      "\n\n%s tovra is asking the user whether %s may read results in its answers; once they allow it, later answers "
      "include the figures.",
      place, me.Name);
}

std::string consent::figuresText(const cancelToken& token, std::string_view figures, std::string_view place) {
  return runSync(figuresTextAsync(token, figures, place));
}

void consent::askResults(const agentInfo& me) {
  struct done {
    consent* keeper;
    ~done() {
      std::lock_guard<std::mutex> guard(keeper->mu_);
      keeper->askingResults_ = false;
    }
  } whenDone{this};

  bool marked = false;
  slot_.update([&](consentState& state) {
    agentRecord* record = find(state, me);
    if (!record || record->Results) return false;
    record->ResultsAskedAt = stamp(std::chrono::system_clock::now());
    marked = true;
    return true;
  });
  if (!marked) return;

  consentAnswer answer = settings_.showDialog(dialogTitle, resultsText(me));
  logf("the user's answer on results for %s: %v", label(me), static_cast<int>(answer));

  slot_.update([&](consentState& state) {
    agentRecord* record = find(state, me);
    if (!record) return false;
    record->ResultsAskedAt.clear();
    if (answer != answerNone && !record->Results) record->Results = answer == answerAllow;
    return true;
  });
}

task<bool> consent::mayReadResultsAsync(const cancelToken& token) {
  std::shared_ptr<const consentState> state;
  int64_t version = 0;
  if (co_await slot_.readAsync(token, state, version)) co_return false;
  const agentRecord* record = find(*state, co_await whoAsync());
  co_return record && record->Results && *record->Results;
}

bool consent::mayReadResults(const cancelToken& token) { return runSync(mayReadResultsAsync(token)); }

}  // namespace tovra
