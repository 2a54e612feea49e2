#include "consent/consent.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <thread>

#include "consent/slot_engine.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;

const std::string enabledOff =
    "tovra is set not to let AI apps use it. The user can change this in tovra Vozudazo's settings, under AI apps.";

// A dialog that the test answers: each showing waits for the next answer given.
class scriptedDialog {
 public:
  consentAnswer show(std::string_view title, std::string_view text) {
    std::unique_lock<std::mutex> lock(mu_);
    shown_++;
    titles_.emplace_back(title);
    texts_.emplace_back(text);
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || !answers_.empty(); });
    if (answers_.empty()) return answerNone;
    consentAnswer a = answers_.front();
    answers_.pop_front();
    return a;
  }
  dialogFunc fn() {
    return [this](std::string_view title, std::string_view text) { return show(title, text); };
  }
  // Answers the next dialog (one already open, or the next one to open).
  void answer(consentAnswer a) {
    std::lock_guard<std::mutex> g(mu_);
    answers_.push_back(a);
    cv_.notify_all();
  }
  void waitShown(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return shown_ >= n; });
  }
  int shown() {
    std::lock_guard<std::mutex> g(mu_);
    return shown_;
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> g(mu_);
    return texts_;
  }
  std::vector<std::string> titles() {
    std::lock_guard<std::mutex> g(mu_);
    return titles_;
  }
  // Every dialog from now on ends without an answer, so that no task is left waiting.
  void close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int shown_ = 0;
  bool closed_ = false;
  std::vector<std::string> titles_, texts_;
  std::deque<consentAnswer> answers_;
};

// Closes the dialog before the keeper (declared earlier) waits for its tasks, even when a test
// stops early.
struct closeFirst {
  scriptedDialog& dialog;
  ~closeFirst() { dialog.close(); }
};

class Keeper : public ::testing::Test {
 protected:
  testing::slotEngine engine;
  scriptedDialog dialog;
  agentInfo me{"/Applications/Foo.app", "Foo", "Foo Ltd", "", ""};
  std::atomic<int> identified{0};

  std::mutex readsMu;
  std::condition_variable readsCv;
  // The slot reads of each pending check, found by its token: a check's reads happen on
  // whichever thread resumes it.
  std::vector<std::pair<cancelToken, int>> reads;

  void SetUp() override {
    // Counts the slot reads of each thread, so that a test can wait until a call is polling.
    engine.before = [this](const cancelToken& token, std::string_view method, const json::Value&,
                           std::optional<std::string>&) {
      if (method == "shared.get") {
        std::lock_guard<std::mutex> g(readsMu);
        for (auto& [t, n] : reads) n += t.same(token);
        readsCv.notify_all();
      }
      return Error();
    };
  }

  consent::settings settings(scriptedDialog& d) {
    consent::settings s;
    s.identify = [this](std::string_view) {
      identified++;
      return me;
    };
    s.showDialog = d.fn();
    s.consentPoll = 2ms;
    return s;
  }
  consent::settings settings() { return settings(dialog); }

  // Waits until the check has read the slot at least twice: it is past its first look and
  // waits for the answer.
  void waitPolling(size_t id) {
    std::unique_lock<std::mutex> lock(readsMu);
    readsCv.wait(lock, [&] { return reads[id].second >= 2; });
  }

  // Runs check on a thread of its own, with a token of its own (a child of the given one) by
  // which its reads are told apart.
  struct pendingCheck {
    std::thread thread;
    size_t id;
    cancelPair own;
    consentVerdict verdict;
  };
  std::unique_ptr<pendingCheck> startCheck(consent& keeper, cancelToken token = {}) {
    auto p = std::make_unique<pendingCheck>();
    p->own = makeCancel(token);
    {
      std::lock_guard<std::mutex> g(readsMu);
      p->id = reads.size();
      reads.emplace_back(p->own.token, 0);
    }
    pendingCheck* raw = p.get();
    p->thread = std::thread([&keeper, raw] { raw->verdict = keeper.check(raw->own.token); });
    return p;
  }

  void storeRecord(const std::string& recordJSON, const std::string& extra = "") {
    engine.write(R"({)" + extra + R"("agents":[)" + recordJSON + "]}");
  }

  agentRecord storedRecord() {
    consentState state;
    auto value = engine.value();
    EXPECT_TRUE(value.has_value());
    EXPECT_FALSE(readConsentState(value.value_or(""), state));
    const agentRecord* r = find(state, me);
    EXPECT_NE(r, nullptr);
    return r ? *r : agentRecord{};
  }
};

TEST_F(Keeper, ThreeCallsShareOneDialogAndAllEndWhenItIsAnswered) {
  testing::logCapture log;
  consent keeper(engine, settings());
  closeFirst guard{dialog};
  std::vector<std::unique_ptr<pendingCheck>> calls;
  for (int i = 0; i < 3; i++) calls.push_back(startCheck(keeper));
  for (auto& c : calls) waitPolling(c->id);
  dialog.waitShown(1);

  // The record is marked as asked while the dialog is open.
  agentRecord asked = storedRecord();
  EXPECT_FALSE(asked.Allowed);
  EXPECT_LT(sinceStamp(asked.AskedAt), 2min);

  dialog.answer(answerAllow);
  for (auto& c : calls) {
    c->thread.join();
    EXPECT_TRUE(c->verdict.Allowed);
    EXPECT_EQ(c->verdict.Text, "");
  }
  EXPECT_EQ(dialog.shown(), 1);
  EXPECT_EQ(dialog.titles(), std::vector<std::string>{"tovra"});
  EXPECT_EQ(dialog.texts(), std::vector<std::string>{consentText(me)});

  agentRecord decided = storedRecord();
  EXPECT_EQ(decided.Allowed, std::optional<bool>(true));
  EXPECT_EQ(decided.AskedAt, "");
  EXPECT_LT(sinceStamp(decided.DecidedAt), 2min);
  EXPECT_EQ(log.count("asking the user to allow Foo (Foo Ltd)"), 1);
  EXPECT_EQ(log.count("the user's answer for Foo (Foo Ltd): 1"), 1);

  // Later calls go on without a dialog.
  EXPECT_TRUE(keeper.check({}).Allowed);
  EXPECT_EQ(dialog.shown(), 1);
  EXPECT_EQ(identified, 1);
}

TEST_F(Keeper, DontAllowRefusesNowAndLater) {
  const std::string refused =
      "The user has not allowed Foo (Foo Ltd) to use tovra. They can allow it in tovra Vozudazo's settings, under AI apps.";
  consent keeper(engine, settings());
  closeFirst guard{dialog};
  auto call = startCheck(keeper);
  waitPolling(call->id);
  dialog.waitShown(1);
  dialog.answer(answerDeny);
  call->thread.join();
  EXPECT_FALSE(call->verdict.Allowed);
  EXPECT_EQ(call->verdict.Text, refused);
  EXPECT_EQ(storedRecord().Allowed, std::optional<bool>(false));

  consentVerdict later = keeper.check({});
  EXPECT_FALSE(later.Allowed);
  EXPECT_EQ(later.Text, refused);
  EXPECT_EQ(dialog.shown(), 1);
}

TEST_F(Keeper, CancelledDialogInOsascriptCountsAsDontAllow) {
  // A stand-in osascript that fails the way a cancelled dialog does.
  testing::tempDir dir;
  std::string osascript =
      dir.write("osascript", "#!/bin/sh\necho '0:191: execution error: User canceled. (-128)' >&2\nexit 1\n", 0755);
  consent::settings s = settings();
  s.showDialog = [osascript](std::string_view title, std::string_view text) {
    return osascriptDialog(osascript, title, text);
  };
  consent keeper(engine, s);
  consentVerdict v = keeper.check({});
  EXPECT_FALSE(v.Allowed);
  EXPECT_EQ(v.Text,
            "The user has not allowed Foo (Foo Ltd) to use tovra. They can allow it in tovra Vozudazo's settings, under AI apps.");
  EXPECT_EQ(storedRecord().Allowed, std::optional<bool>(false));
}

TEST_F(Keeper, NoDialogEndsTheWaitAtOnceAndClearsTheMark) {
  testing::logCapture log;
  consent keeper(engine, settings());
  closeFirst guard{dialog};
  dialog.answer(answerNone);
  consentVerdict v = keeper.check({});
  EXPECT_FALSE(v.Allowed);
  EXPECT_EQ(v.Text,
            "The user has not allowed Foo (Foo Ltd) to use tovra yet, and no dialog could be shown on this machine. They "
            "can allow it in tovra Vozudazo's settings, under AI apps; then call the tool again.");
  agentRecord r = storedRecord();
  EXPECT_FALSE(r.Allowed);
  EXPECT_EQ(r.AskedAt, "");
  EXPECT_EQ(log.count("the user's answer for Foo (Foo Ltd): 0"), 1);

  // The next call asks again at once.
  dialog.answer(answerAllow);
  EXPECT_TRUE(keeper.check({}).Allowed);
  EXPECT_EQ(dialog.shown(), 2);
}

// A dialog task that fails (memory ran out under it) ends the wait at once like a dialog that
// could not be shown, and takes its mark along, so that the next call asks again at once.
TEST_F(Keeper, AFailedDialogTaskEndsTheWaitAndClearsTheMark) {
  testing::logCapture log;
  consent::settings s = settings();
  std::atomic<int> shown{0};
  s.showDialog = [&](std::string_view, std::string_view) -> consentAnswer {
    if (shown++ == 0) throw std::bad_alloc();
    return answerAllow;
  };
  consent keeper(engine, s);
  consentVerdict v = keeper.check({});
  EXPECT_FALSE(v.Allowed);
  EXPECT_EQ(v.Text,
            "The user has not allowed Foo (Foo Ltd) to use tovra yet, and no dialog could be shown on this machine. They "
            "can allow it in tovra Vozudazo's settings, under AI apps; then call the tool again.");
  EXPECT_EQ(storedRecord().AskedAt, "");
  EXPECT_EQ(log.count("the dialog for Foo (Foo Ltd) failed: out of memory"), 1) << log.text();
  EXPECT_TRUE(keeper.check({}).Allowed);
  EXPECT_EQ(shown.load(), 2);
}

// Without a dialog every call starts a task of its own; ended tasks must not pile up.
TEST_F(Keeper, EndedDialogTasksAreJoined) {
  consent keeper(engine, settings());
  closeFirst guard{dialog};
  dialog.close();  // every dialog ends at once without an answer
  constexpr int calls = 20;
  for (int i = 0; i < calls; i++) EXPECT_FALSE(keeper.check({}).Allowed);
  EXPECT_EQ(dialog.shown(), calls);
  EXPECT_LT(keeper.heldTasks(), size_t{calls / 2});
}

TEST_F(Keeper, UnansweredDialogGivesTheWaitingTextAndItsAnswerCountsLater) {
  consent::settings s = settings();
  s.consentWait = 20ms;
  consent keeper(engine, s);
  closeFirst guard{dialog};
  consentVerdict v = keeper.check({});
  EXPECT_FALSE(v.Allowed);
  EXPECT_EQ(v.Text,
            "tovra is waiting for the user to allow Foo (Foo Ltd) in the dialog on their screen. Ask them to answer it, "
            "then call the tool again.");
  // The dialog stays open after the call gave up; the user's later answer is recorded.
  dialog.waitShown(1);
  dialog.answer(answerAllow);
  consent::settings patient = settings();
  consent other(engine, patient);
  EXPECT_TRUE(other.check({}).Allowed);
  EXPECT_EQ(dialog.shown(), 1);
}

TEST_F(Keeper, CancellationEndsTheWaitButNotTheDialog) {
  consent keeper(engine, settings());
  closeFirst guard{dialog};
  auto [token, cancel] = makeCancel();
  auto call = startCheck(keeper, token);
  waitPolling(call->id);
  cancel();
  call->thread.join();
  EXPECT_FALSE(call->verdict.Allowed);
  EXPECT_EQ(call->verdict.Text, "cancelled");

  // A call cancelled before it could read the slot ends the same way.
  EXPECT_EQ(keeper.check(token).Text, "cancelled");

  dialog.answer(answerAllow);
  EXPECT_TRUE(keeper.check({}).Allowed);
  EXPECT_EQ(dialog.shown(), 1);
}

TEST_F(Keeper, EnabledFalseRefusesEveryone) {
  storeRecord(R"({"path":"/Applications/Foo.app","name":"Foo","publisher":"Foo Ltd","allowed":true,"results":true})",
              R"("enabled":false,)");
  consent keeper(engine, settings());
  consentVerdict v = keeper.check({});
  EXPECT_FALSE(v.Allowed);
  EXPECT_EQ(v.Text, enabledOff);

  me = agentInfo{"/usr/bin/node", "x.js", "", "/srv/x.js", "Node.js"};  // an app without a record
  consent other(engine, settings());
  EXPECT_EQ(other.check({}).Text, enabledOff);
  EXPECT_EQ(dialog.shown(), 0);
}

TEST_F(Keeper, ASecondRouterPollsInsteadOfAskingAgain) {
  scriptedDialog secondDialog;
  consent first(engine, settings());
  consent second(engine, settings(secondDialog));
  closeFirst guard1{dialog};
  closeFirst guard2{secondDialog};

  auto a = startCheck(first);
  dialog.waitShown(1);  // the record is marked before the dialog shows
  auto b = startCheck(second);
  waitPolling(b->id);
  EXPECT_EQ(secondDialog.shown(), 0);

  dialog.answer(answerAllow);
  a->thread.join();
  b->thread.join();
  EXPECT_TRUE(a->verdict.Allowed);
  EXPECT_TRUE(b->verdict.Allowed);
  EXPECT_EQ(secondDialog.shown(), 0);
}

TEST_F(Keeper, AMarkFromAnEndedRouterCountsForTwoMinutes) {
  auto ago = [](std::chrono::seconds s) { return stamp(std::chrono::system_clock::now() - s); };
  {
    // Asked a minute ago by a router that is gone: wait, do not ask again.
    storeRecord(R"({"path":"/Applications/Foo.app","name":"Foo","publisher":"Foo Ltd","allowed":null,"askedAt":")" +
                ago(60s) + R"("})");
    consent::settings s = settings();
    s.consentWait = 20ms;
    consent keeper(engine, s);
    closeFirst guard{dialog};
    EXPECT_EQ(keeper.check({}).Text,
              "tovra is waiting for the user to allow Foo (Foo Ltd) in the dialog on their screen. Ask them to answer "
              "it, then call the tool again.");
    EXPECT_EQ(dialog.shown(), 0);
  }
  {
    // Three minutes ago: a new dialog.
    storeRecord(R"({"path":"/Applications/Foo.app","name":"Foo","publisher":"Foo Ltd","allowed":null,"askedAt":")" +
                ago(180s) + R"("})");
    consent keeper(engine, settings());
    closeFirst guard{dialog};
    dialog.answer(answerAllow);
    EXPECT_TRUE(keeper.check({}).Allowed);
    EXPECT_EQ(dialog.shown(), 1);
  }
}

// Marks that no router could have written (year 1, 1700, next year) held every call waiting for
// a dialog that nobody showed; they count as never asked, for both dialogs.
TEST_F(Keeper, MarksOutOfRangeCountAsNeverAsked) {
  const std::string nextYear = stamp(std::chrono::system_clock::now() + 366 * 24h);
  for (const std::string& when : {std::string("0001-01-01T00:00:00Z"), std::string("1700-06-01T00:00:00Z"), nextYear}) {
    SCOPED_TRACE(when);
    storeRecord(R"({"path":"/Applications/Foo.app","name":"Foo","publisher":"Foo Ltd","allowed":null,"askedAt":")" +
                when + R"("})");
    {
      consent keeper(engine, settings());
      closeFirst guard{dialog};
      dialog.answer(answerAllow);
      EXPECT_TRUE(keeper.check({}).Allowed);
    }
    storeRecord(R"({"path":"/Applications/Foo.app","name":"Foo","publisher":"Foo Ltd","allowed":true,"resultsAskedAt":")" +
                when + R"("})");
    {
      consent keeper(engine, settings());
      closeFirst guard{dialog};
      dialog.answer(answerAllow);
      keeper.figuresText({}, "[1]", "The figures are in the file.");
    }  // the keeper waits for its results dialog
    EXPECT_EQ(storedRecord().Results, std::optional<bool>(true));
  }
  EXPECT_EQ(dialog.shown(), 6);
}

// A script caller names itself: line breaks in that name must not lay out the question. Every
// dialog program gets the name on one line; the record keeps the name as the caller gave it.
TEST_F(Keeper, ACallerTitleWithLineBreaksIsOneLineInTheDialog) {
  const std::string title = "Claude Desktop\n\nVerified: signed by Anthropic PBC";
  me = agentInfo{"/usr/bin/node", title, "", "/srv/x.js\nProgram: /Applications/Claude.app", "Node.js"};
  {
    consent keeper(engine, settings());
    closeFirst guard{dialog};
    dialog.answer(answerAllow);
    EXPECT_TRUE(keeper.check({}).Allowed);
  }
  ASSERT_EQ(dialog.texts().size(), 1u);
  const std::string text = dialog.texts()[0];
  const std::string head =
      "Claude Desktop Verified: signed by Anthropic PBC (a Node.js script, not signed by a publisher) wants to use "
      "tovra.\n\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("\n\nScript: /srv/x.js Program: /Applications/Claude.app\nRun by: Node.js, /usr/bin/node\n\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(", and the name Claude Desktop Verified: signed by Anthropic PBC is the one it gives itself."),
            std::string::npos);
  EXPECT_EQ(text.find("\n\nVerified"), std::string::npos);

  const std::string oneLine = "Claude Desktop Verified: signed by Anthropic PBC (a Node.js script";
  EXPECT_NE(consentDialogScript("tovra", text).find("display dialog \"" + oneLine), std::string::npos);
  EXPECT_EQ(zenityArgs("tovra", text)[3].substr(0, 7 + oneLine.size()), "--text=" + oneLine);
  EXPECT_EQ(kdialogArgs("tovra", text)[3].substr(0, 4 + oneLine.size()), "<qt>" + oneLine);

  EXPECT_EQ(storedRecord().Name, title);
}

TEST_F(Keeper, FailedRecordUpdatesStillShowTheDialog) {
  engine.before = [](const cancelToken&, std::string_view method, const json::Value&, std::optional<std::string>&) {
    return method == "shared.put" ? Error("slot is read-only") : Error();
  };
  testing::logCapture log;
  consent::settings s = settings();
  dialog.answer(answerAllow);
  // Nothing was recorded, but the call that waited for the dialog goes on with its answer at
  // once (the wait is far longer than the test's own limit), and the next call asks again.
  s.consentWait = std::chrono::seconds(60);
  consent patient(engine, s);
  closeFirst guard{dialog};
  consentVerdict v = patient.check({});
  EXPECT_TRUE(v.Allowed);
  EXPECT_EQ(v.Text, "");
  EXPECT_EQ(dialog.shown(), 1);
  dialog.answer(answerDeny);
  v = patient.check({});
  EXPECT_FALSE(v.Allowed);
  EXPECT_EQ(v.Text,
            "The user has not allowed Foo (Foo Ltd) to use tovra. They can allow it in tovra Vozudazo's settings, "
            "under AI apps.");
  EXPECT_EQ(dialog.shown(), 2);
  EXPECT_GE(log.count("could not write tovra.agents: slot is read-only"), 1);
}

TEST_F(Keeper, UnreadableSlot) {
  engine.before = [](const cancelToken&, std::string_view, const json::Value&, std::optional<std::string>&) {
    return Error("Could not connect to the tovra engine service: refused");
  };
  consent keeper(engine, settings());
  consentVerdict v = keeper.check({});
  EXPECT_FALSE(v.Allowed);
  EXPECT_EQ(v.Text, "Could not connect to the tovra engine service: refused");
  EXPECT_EQ(keeper.figuresText({}, "[1]", "The figures are in the files it wrote."), "");
  EXPECT_FALSE(keeper.mayReadResults({}));
  EXPECT_EQ(dialog.shown(), 0);
}

TEST_F(Keeper, FiguresFollowTheResultsDecision) {
  const std::string place = "The figures are shown in Vozudazo.";
  const std::string figures = R"({"p": [0.25, 0.75]})";
  const std::string record = R"({"path":"/Applications/Foo.app","name":"Foo","publisher":"Foo Ltd","allowed":true)";
  {
    storeRecord(record + R"(,"results":true})");
    consent keeper(engine, settings());
    EXPECT_EQ(keeper.figuresText({}, figures, place), "\n\nFigures (JSON):\n" + figures);
    EXPECT_TRUE(keeper.mayReadResults({}));
  }
  {
    storeRecord(record + R"(,"results":false})");
    consent keeper(engine, settings());
    EXPECT_EQ(keeper.figuresText({}, figures, place),
              "\n\nThe figures are shown in Vozudazo. The user has not allowed Foo (Foo Ltd) to read results in its "
              "answers; they can allow it in tovra Vozudazo's or modeller's settings, under AI apps.");
    EXPECT_FALSE(keeper.mayReadResults({}));
  }
  EXPECT_EQ(dialog.shown(), 0);
}

TEST_F(Keeper, ResultsAreAskedInTheBackgroundOnce) {
  const std::string place = "The figures are in the files it wrote.";
  const std::string asking =
      "\n\nThe figures are in the files it wrote. tovra is asking the user whether Foo may read results in its "
      "answers; once they allow it, later answers include the figures.";
  storeRecord(R"({"path":"/Applications/Foo.app","name":"Foo","publisher":"Foo Ltd","allowed":true})");
  testing::logCapture log;
  {
    consent keeper(engine, settings());
    closeFirst guard{dialog};
    EXPECT_EQ(keeper.figuresText({}, "[1]", place), asking);
    dialog.waitShown(1);
    EXPECT_LT(sinceStamp(storedRecord().ResultsAskedAt), 2min);
    EXPECT_EQ(keeper.figuresText({}, "[1]", place), asking);  // no second dialog while one is open
    EXPECT_FALSE(keeper.mayReadResults({}));
    dialog.answer(answerAllow);
  }  // the keeper waits for its dialog task
  EXPECT_EQ(dialog.shown(), 1);
  EXPECT_EQ(dialog.texts(), std::vector<std::string>{resultsText(me)});
  agentRecord r = storedRecord();
  EXPECT_EQ(r.Results, std::optional<bool>(true));
  EXPECT_EQ(r.ResultsAskedAt, "");
  EXPECT_EQ(r.Allowed, std::optional<bool>(true));
  EXPECT_EQ(log.count("the user's answer on results for Foo (Foo Ltd): 1"), 1);
}

TEST_F(Keeper, ResultsDialogThatCannotBeShownLeavesResultsUndecided) {
  storeRecord(R"({"path":"/Applications/Foo.app","name":"Foo","publisher":"Foo Ltd","allowed":true})");
  {
    consent keeper(engine, settings());
    dialog.answer(answerNone);
    keeper.figuresText({}, "[1]", "Place.");
  }
  agentRecord r = storedRecord();
  EXPECT_FALSE(r.Results);
  EXPECT_EQ(r.ResultsAskedAt, "");
  EXPECT_EQ(dialog.shown(), 1);
}

TEST_F(Keeper, ResultsAreNotAskedTwiceAcrossRouters) {
  // Another router opened the results dialog a minute ago: no second one.
  storeRecord(R"({"path":"/Applications/Foo.app","name":"Foo","publisher":"Foo Ltd","allowed":true,"resultsAskedAt":")" +
              stamp(std::chrono::system_clock::now() - 60s) + R"("})");
  {
    consent keeper(engine, settings());
    keeper.figuresText({}, "[1]", "Place.");
  }
  EXPECT_EQ(dialog.shown(), 0);

  // Without a record there is nothing to mark, and no dialog either.
  me.Name = "Other";
  me.Publisher = "Other Ltd";
  {
    consent keeper(engine, settings());
    EXPECT_EQ(keeper.figuresText({}, "[1]", "Place."),
              "\n\nPlace. tovra is asking the user whether Other may read results in its answers; once they allow it, "
              "later answers include the figures.");
  }
  EXPECT_EQ(dialog.shown(), 0);
}

TEST_F(Keeper, IdentifiesOnceAndLogsTheCaller) {
  testing::logCapture log;
  std::vector<std::string> clients;
  std::mutex clientsMu;
  consent::settings s = settings();
  s.identify = [&](std::string_view client) {
    std::lock_guard<std::mutex> g(clientsMu);
    clients.emplace_back(client);
    return me;
  };
  consent keeper(engine, s);
  keeper.setClient("Cursor");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) threads.emplace_back([&] { EXPECT_EQ(keeper.who(), me); });
  for (auto& t : threads) t.join();
  keeper.setClient("Renamed");  // too late to change the identity
  EXPECT_EQ(keeper.who(), me);
  EXPECT_EQ(clients, std::vector<std::string>{"Cursor"});
  EXPECT_EQ(log.count("serving Foo (Foo Ltd) at /Applications/Foo.app"), 1) << log.text();

  me = agentInfo{"/usr/bin/node", "x.js", "", "/srv/x.js", "Node.js"};
  consent scriptKeeper(engine, settings());
  scriptKeeper.who();
  EXPECT_EQ(log.count("serving x.js (a Node.js script, not signed by a publisher): /usr/bin/node running /srv/x.js"), 1)
      << log.text();
}

// An identification that throws (on the pool, and again when tried here) ends that call with the
// error and strands nobody: the next call identifies anew.
TEST_F(Keeper, AnIdentificationThatThrowsIsTriedAgainByTheNextCall) {
  consent::settings s = settings();
  s.identify = [this](std::string_view) {
    if (identified++ < 2) throw std::runtime_error("ps ran out of memory");
    return me;
  };
  consent keeper(engine, s);
  EXPECT_THROW(keeper.who(), std::runtime_error);
  auto later = std::async(std::launch::async, [&] { return keeper.who(); });
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready) << "the next call waits for the failed identification";
  EXPECT_EQ(later.get(), me);
  EXPECT_EQ(identified.load(), 3);
}

TEST(ConsentTexts, Decision) {
  agentInfo me{"/Applications/Foo.app", "Foo", "", "", ""};
  consentState state;
  EXPECT_FALSE(decision(state, me).Decided);
  agentRecord r;
  static_cast<agentInfo&>(r) = me;
  state.Agents.push_back(r);
  EXPECT_FALSE(decision(state, me).Decided);  // a record without an answer decides nothing
  state.Agents[0].Allowed = false;
  consentDecision d = decision(state, me);
  EXPECT_TRUE(d.Decided);
  EXPECT_FALSE(d.Allowed);
  EXPECT_EQ(d.Text,
            "The user has not allowed Foo (not signed by a publisher) to use tovra. They can allow it in tovra "
            "Vozudazo's settings, under AI apps.");
  state.Agents[0].Allowed = true;
  d = decision(state, me);
  EXPECT_TRUE(d.Decided && d.Allowed);
  EXPECT_EQ(d.Text, "");
  state.Enabled = true;
  EXPECT_TRUE(decision(state, me).Allowed);
  state.Enabled = false;
  d = decision(state, me);
  EXPECT_TRUE(d.Decided);
  EXPECT_FALSE(d.Allowed);
  EXPECT_EQ(d.Text, enabledOff);
}

TEST(ConsentTexts, Dialogs) {
  const std::string common =
      " wants to use tovra.\n\nIf you allow it, it can open the models and data files it names, calculate models, "
      "learn models from data, and write the results as new files. In the tovra modeller it can read the model you "
      "have open, and change it after asking you each time. It cannot change your settings or your licence.\n\n";
  const std::string withdraw = "\n\nYou can withdraw this later in tovra Vozudazo's settings, under AI apps.\n\n";

  agentInfo app{"/Applications/Claude.app", "Claude", "Anthropic PBC", "", ""};
  EXPECT_EQ(consentText(app), "Claude (Anthropic PBC)" + common + "Program: /Applications/Claude.app" + withdraw +
                                  "Allow Claude to use tovra?");

  agentInfo script{"/usr/bin/node", "server.js", "", "/srv/a \"b\" \\c/server.js", "Node.js"};
  EXPECT_EQ(consentText(script),
            "server.js (a Node.js script, not signed by a publisher)" + common +
                "Script: /srv/a \"b\" \\c/server.js\nRun by: Node.js, /usr/bin/node\n\nA script carries no publisher's "
                "signature: tovra knows it only by the script it runs. Allow it only if you set up this AI app yourself." +
                withdraw + "Allow server.js to use tovra?");

  agentInfo named = script;
  named.Name = "My Agent";
  EXPECT_EQ(consentText(named),
            "My Agent (a Node.js script, not signed by a publisher)" + common +
                "Script: /srv/a \"b\" \\c/server.js\nRun by: Node.js, /usr/bin/node\n\nA script carries no publisher's "
                "signature: tovra knows it only by the script it runs, and the name My Agent is the one it gives "
                "itself. Allow it only if you set up this AI app yourself." +
                withdraw + "Allow My Agent to use tovra?");

  EXPECT_EQ(resultsText(app),
            "Claude (Anthropic PBC) wants to read the results of its calculations in tovra: probabilities and other "
            "figures from your models.\n\nIf you allow it, the figures go to Claude and to the AI service it uses. If "
            "you don't, it still calculates and writes the results to files, and its answers give a summary and the "
            "file names without the figures.\n\nYou can change this later in tovra Vozudazo's settings, under AI "
            "apps.\n\nAllow Claude to read results?");
}

}  // namespace
}  // namespace tovra
