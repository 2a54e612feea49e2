/*
 * Tests the consent document at two levels. The first tests turn text into a consentState and
 * back, look up records and check time stamps, with no engine involved. The later ones drive a
 * consentSlot against an in-memory slotEngine: a read yields a document and its version, an update
 * hands the document to a mutation and sends the result with that version, and a version that has
 * moved on means another round. The engine's `before` hook injects errors, raw answers and
 * competing writes, so it has to be set before the slot call it should affect. The engine's call
 * list and the captured log then show what the slot did.
 */
#include "consent/records.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/stamp.h"
#include "consent/slot_engine.h"
#include "support/log_capture.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;

// Read then written again: what every update does to the members it does not change.
std::string roundTrip(const std::string& text) {
  consentState state;
  Error err = readConsentState(text, state);
  // A failure comes back as text that matches no expected document, so the failed comparison
  // prints the reason instead of stopping the test.
  if (err) return "error: " + err.text();
  std::string out;
  err = writeConsentState(state, out);
  if (err) return "error: " + err.text();
  return out;
}

// Two rules explain most rows. An object holding only known members is written in field order, but
// one unknown member makes that object, and no other, sort all its keys: "zeta" and "alpha" give
// agents, alpha, enabled, zeta. A name known at one level is dropped when it turns up at the
// other. Absent and false also stay apart: "enabled":false is written back, while a missing
// "enabled" stays missing. Unknown numbers keep their spelling, so 1.50 does not become 1.5.
TEST(Records, RoundTripKeepsUnknownMembers) {
  struct testCase {
    std::string what, in, want;
  } cases[] = {
      {"known members only: field order, whatever the stored order",
       R"({"agents":[{"name":"A","path":"/a","allowed":true}],"enabled":false})",
       R"({"enabled":false,"agents":[{"path":"/a","name":"A","allowed":true}]})"},
      {"every record field, in field order",
       R"({"agents":[{"resultsAskedAt":"t5","results":false,"decidedAt":"t3","askedAt":"t2","allowed":false,)"
       R"("runtime":"Node.js","script":"/s.js","publisher":"P","name":"N","path":"/p"}]})",
       R"({"agents":[{"path":"/p","name":"N","publisher":"P","script":"/s.js","runtime":"Node.js","allowed":false,)"
       R"("askedAt":"t2","decidedAt":"t3","results":false,"resultsAskedAt":"t5"}]})"},
      {"an undecided record keeps \"allowed\": null and has no \"results\"",
       R"({"agents":[{"path":"/a","name":"A"}]})", R"({"agents":[{"path":"/a","name":"A","allowed":null}]})"},
      {"unknown top-level members: kept, and every member sorted",
       R"({"zeta": {"x" : 1}, "agents":[], "enabled":true, "alpha":[1, 2]})",
       R"({"agents":[],"alpha":[1,2],"enabled":true,"zeta":{"x":1}})"},
      {"an unknown record member sorts that record only",
       R"({"agents":[{"path":"/a","name":"A","allowed":null,"color":"red"},{"path":"/b","name":"B","allowed":false}]})",
       R"({"agents":[{"allowed":null,"color":"red","name":"A","path":"/a"},{"path":"/b","name":"B","allowed":false}]})"},
      {"an unknown top-level member named like a record field is dropped",
       R"({"agents":[],"name":"x","askedAt":"y"})", R"({"agents":[]})"},
      {"record members named like document fields are dropped",
       R"({"agents":[{"path":"/a","name":"A","enabled":true,"agents":[],"allowed":true}]})",
       R"({"agents":[{"path":"/a","name":"A","allowed":true}]})"},
      {"unknown values are written compact, with the encoder's escapes",
       R"({"agents":[],"note":"a<b & \u00e9", "n": 1.50})",
       R"({"agents":[],"n":1.50,"note":"a\u003cb \u0026 \u00e9"})"},
      {"a repeated unknown key: the last one counts", R"({"agents":[],"k":1,"k":2})", R"({"agents":[],"k":2})"},
      {"\"agents\": null is written as a list", R"({"agents":null})", R"({"agents":[]})"},
      {"an empty object", "{}", R"({"agents":[]})"},
      {"null", "null", R"({"agents":[]})"},
      {"a null record", R"({"agents":[null]})", R"({"agents":[{"path":"","name":"","allowed":null}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(c.in), c.want) << c.what;
}

// A wrong type anywhere fails the whole document, even inside one record, and nothing is coerced:
// "results":0 is not taken as false. An array at the top is an error although null is accepted as
// an empty document, and so is empty text.
TEST(Records, UnreadableDocuments) {
  const char* cases[] = {
      R"({"enabled":"yes"})", R"({"agents":{}})", R"({"agents":[1]})", R"({"agents":[{"allowed":"x"}]})",
      R"({"agents":[{"name":5}]})", R"({"agents":[{"results":0}]})", "[]", "{", "",
  };
  for (const char* text : cases) {
    consentState state;
    EXPECT_TRUE(readConsentState(text, state)) << text;
  }
}

TEST(Records, UnknownFieldsAndWithFields) {
  // Text that is no object, or no JSON at all, gives an empty list rather than an error, so a
  // caller cannot tell it from an object without unknown members.
  EXPECT_TRUE(unknownFields("[1]").empty());
  EXPECT_TRUE(unknownFields("not json").empty());
  EXPECT_TRUE(unknownFields(R"({"path":"x","resultsAskedAt":"y"})").empty());
  // Names are matched by case, so "Path" is unknown although "path" is known. Values are kept as
  // raw text, quotes and inner spaces included; compacting happens later, in withFields.
  EXPECT_EQ(unknownFields(R"({"Path":"x","b": [ 1 ]})"), (unknownMembers{{"Path", "\"x\""}, {"b", "[ 1 ]"}}));

  json::Value known = json::Value::object();
  // Set out of alphabetical order on purpose: z before a shows whether withFields keeps the order
  // of insertion or sorts.
  known.set("z", 1);
  known.set("a", 2);
  std::string out;
  ASSERT_FALSE(withFields(known, {}, out));
  EXPECT_EQ(out, R"({"z":1,"a":2})");
  // A known member is never replaced by an unknown one of the same name.
  ASSERT_FALSE(withFields(known, {{"a", "99"}, {"m", "{ }"}}, out));
  // With an unknown member present the keys are sorted, "a" keeps its known value 2 rather than
  // 99, and the raw "{ }" is written compact.
  EXPECT_EQ(out, R"({"a":2,"m":{},"z":1})");
}

TEST(Records, FindTakesTheFirstSameRecord) {
  consentState state;
  ASSERT_FALSE(readConsentState(
      R"({"agents":[{"path":"/x","name":"X"},{"path":"/srv/a.js","name":"first","script":"/srv/a.js","runtime":"Node.js"},)"
      R"({"path":"/other/node","name":"second","script":"/srv/a.js","runtime":"Bun"}]})",
      state));
  // This path is in none of the records, so the match has to come from the script and runtime. The
  // second and third records both have this script, and the earlier one must be given.
  agentInfo me{"/usr/bin/node", "me", "", "/srv/a.js", "Node.js"};
  agentRecord* r = find(state, me);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Name, "first");
  // The pointer reaches into state.Agents itself, which is how callers edit a record. It should
  // not be held across changes to the list.
  r->Allowed = true;  // changed in place
  EXPECT_EQ(state.Agents[1].Allowed, std::optional<bool>(true));
  // The "/x" record has no script and neither does this agent; two empty scripts must not count as
  // the same agent.
  EXPECT_EQ(find(state, agentInfo{"/y", "Y", "", "", ""}), nullptr);
}

TEST(Records, Stamps) {
  std::chrono::system_clock::time_point t;
  ASSERT_FALSE(parseStamp("2026-01-05T10:20:30Z", t));
  // Stamps hold whole seconds and are cut, not rounded: 30.999 seconds is still written as 30.
  EXPECT_EQ(stamp(t + 999ms), "2026-01-05T10:20:30Z");
  EXPECT_EQ(stamp(t), "2026-01-05T10:20:30Z");

  // 2^62 nanoseconds, about 146 years: larger than any real age, yet far enough below the 64-bit
  // limit that comparing it with a window cannot overflow.
  const auto never = std::chrono::nanoseconds(int64_t{1} << 62);
  EXPECT_EQ(sinceStamp(""), never);
  EXPECT_EQ(sinceStamp("yesterday"), never);
  // Month 13 is refused, not carried over into January of the next year.
  EXPECT_EQ(sinceStamp("2026-13-05T10:20:30Z"), never);

  auto minuteAgo = sinceStamp(stamp(std::chrono::system_clock::now() - 60s));
  EXPECT_GE(minuteAgo, 60s);   // the stamp drops the fraction of a second: a little older
  EXPECT_LT(minuteAgo, 120s);  // and far from the two-minute window
  // A stamp in the future gives a negative age, not zero and not the "never" value.
  EXPECT_LT(sinceStamp(stamp(std::chrono::system_clock::now() + 1h)), 0s);
}

// A mark counts as an open dialog only when a router could have written it within the window;
// stamps far in the past or future count as never asked, and none of them overflows.
TEST(Records, AskedRecentlyOnlyWithinTheWindow) {
  std::chrono::system_clock::time_point now;
  ASSERT_FALSE(parseStamp("2026-01-05T10:20:30Z", now));
  const auto never = std::chrono::nanoseconds(int64_t{1} << 62);
  struct {
    std::string stamp;
    bool recent;
    // Left empty where the exact distance is not checked and only the `recent` answer counts.
    std::optional<std::chrono::nanoseconds> since;
  } cases[] = {
      {"2026-01-05T10:20:30Z", true, 0s},
      {"2026-01-05T10:19:00Z", true, 90s},
      {"2026-01-05T10:18:30Z", false, 120s},       // the window is open at one end only
      {"2026-01-05T10:21:30Z", true, -60s},        // a clock a little ahead: still the open dialog
      {"2026-01-05T10:22:30Z", true, -120s},       // now plus the window exactly
      {"2026-01-05T10:22:31Z", false, -121s},      // later than that
      {"2027-01-05T10:20:30Z", false, -365 * 24h},  // next year
      {"1970-01-01T00:00:00Z", false, {}},
      {"1969-12-31T23:59:59Z", false, never},
      {"1700-01-01T00:00:00Z", false, never},  // its distance to now overflowed 64-bit nanoseconds
      {"0001-01-01T00:00:00Z", false, never},
      {"9999-12-31T23:59:59Z", false, {}},  // beyond a nanosecond clock's range, within a microsecond one's
      {"", false, never},
  };
  for (const auto& c : cases) {
    // With a window of 2 minutes an age counts from -120s, included, up to 120s, excluded:
    // 10:22:30 is recent and 10:22:31 is not, while 10:18:30 is already too old.
    EXPECT_EQ(askedRecently(c.stamp, 2min, now), c.recent) << c.stamp;
    if (c.since) {
      EXPECT_EQ(sinceStamp(c.stamp, now), *c.since) << c.stamp;
    }
  }
}

class SlotTest : public ::testing::Test {
 protected:
  testing::slotEngine engine;
  // Built from `engine`, so it must stay declared after it: members are constructed in declaration
  // order and destroyed in reverse.
  consentSlot slot{engine};

  consentState readBack() {
    consentState state;
    int64_t version = 0;
    EXPECT_FALSE(slot.read({}, state, version));
    return state;
  }
};

// Gives a mutation that appends one undecided record. The agent is copied into it, but `calls` is
// only a pointer, so the counter must outlive the update. It goes up on every run of the mutation,
// which makes retries visible.
consentMutation addRecord(const agentInfo& who, int* calls = nullptr) {
  return [who, calls](consentState& state) {
    if (calls) (*calls)++;
    agentRecord r;
    // Assigning through the base reference fills only the agentInfo part; the decision and the
    // stamps keep their defaults, so the record is written with "allowed":null.
    static_cast<agentInfo&>(r) = who;
    state.Agents.push_back(r);
    return true;
  };
}

TEST_F(SlotTest, NeverWrittenSlot) {
  consentState state;
  // Starts at a value the engine never gives, so the 7 below proves that read sets the version
  // even when the slot holds null.
  int64_t version = -1;
  ASSERT_FALSE(slot.read({}, state, version));
  EXPECT_EQ(version, 7);
  EXPECT_FALSE(state.Enabled);
  EXPECT_TRUE(state.Agents.empty());
  EXPECT_TRUE(state.extra.empty());

  slot.update(addRecord(agentInfo{"/a", "A", "", "", ""}));
  EXPECT_EQ(engine.value(), std::optional<std::string>(R"({"agents":[{"path":"/a","name":"A","allowed":null}]})"));
  auto calls = engine.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The first get belongs to the read above, the second to the update, which reads for itself and
  // does not rely on an earlier read.
  EXPECT_EQ(calls[0].method, "shared.get");
  EXPECT_EQ(calls[0].params, R"({"name":"tovra.agents"})");
  EXPECT_EQ(calls[1].method, "shared.get");
  EXPECT_EQ(calls[2].method, "shared.put");
  // expectedVersion is the version the update's own read returned. The document travels as a JSON
  // string inside the params, hence the second layer of escapes.
  EXPECT_EQ(calls[2].params,
            R"({"expectedVersion":7,"name":"tovra.agents","persist":true,)"
            R"("value":"{\"agents\":[{\"path\":\"/a\",\"name\":\"A\",\"allowed\":null}]}"})");
}

TEST_F(SlotTest, UnreadableValueIsTreatedAsEmptyAndReplaced) {
  engine.write(R"({"agents":"nope","keep":1})");
  testing::logCapture log;
  consentState state;
  int64_t version = 0;
  ASSERT_FALSE(slot.read({}, state, version));
  EXPECT_TRUE(state.Agents.empty());
  EXPECT_TRUE(state.extra.empty());
  // The version is still delivered for an unreadable value. Without it the update below could not
  // name the version it replaces, and the slot would stay unreadable.
  EXPECT_EQ(version, engine.version());
  EXPECT_EQ(log.count("the slot tovra.agents could not be read (json: cannot unmarshal string into field agents"), 1)
      << log.text();
  EXPECT_EQ(log.count("; treating it as empty"), 1);

  slot.update(addRecord(agentInfo{"/a", "A", "", "", ""}));
  // The replacement starts from an empty document, so "keep" is gone too: unknown members survive
  // only when the whole document can be read.
  EXPECT_EQ(engine.value(), std::optional<std::string>(R"({"agents":[{"path":"/a","name":"A","allowed":null}]})"));
}

// Every call reads the slot. A document read before is shared rather than decoded again, for
// the same bytes and for the same text at a newer version; any other text is read anew, and a
// document that a call already holds never changes under it.
TEST_F(SlotTest, RepeatedReadsShareTheDocumentUntilItsTextChanges) {
  const std::string allowed = R"({"agents":[{"path":"/a","name":"A","allowed":true}]})";
  auto readShared = [&](int64_t& version) {
    std::shared_ptr<const consentState> state;
    EXPECT_FALSE(runSync(slot.readAsync({}, state, version)));
    return state;
  };
  engine.write(allowed);
  int64_t v1 = 0, v2 = 0, v3 = 0, v4 = 0, v5 = 0;
  auto first = readShared(v1);
  ASSERT_TRUE(first);
  // Comparing shared pointers compares addresses, so this holds only if the very same document
  // object was returned, not an equal copy.
  EXPECT_EQ(readShared(v2), first);
  EXPECT_EQ(v2, v1);

  engine.write(allowed);
  EXPECT_EQ(readShared(v3), first);
  EXPECT_EQ(v3, v1 + 1);

  engine.write(R"({"agents":[{"path":"/a","name":"A","allowed":false}]})");
  auto changed = readShared(v4);
  ASSERT_EQ(changed->Agents.size(), 1u);
  EXPECT_EQ(changed->Agents[0].Allowed, std::optional<bool>(false));
  // `first` still shows the old decision: a new text gives a new object and leaves the shared one
  // alone.
  EXPECT_EQ(first->Agents[0].Allowed, std::optional<bool>(true));

  // An unreadable document is never kept: it reads as empty, and says so, every time.
  engine.write(R"({"agents":"nope"})");
  testing::logCapture log;
  EXPECT_TRUE(readShared(v5)->Agents.empty());
  EXPECT_TRUE(readShared(v5)->Agents.empty());
  EXPECT_EQ(log.count("the slot tovra.agents could not be read"), 2) << log.text();
  engine.write(allowed);
  EXPECT_EQ(readShared(v5)->Agents.size(), 1u);
}

TEST_F(SlotTest, ReadErrors) {
  static const Error down = fixedError("the engine is down");
  struct testCase {
    std::string what;
    Error err;
    std::string raw;
  } cases[] = {
      {"an engine error comes back unchanged", down, ""},
      {"a result that is not JSON", {}, "{"},
      {"a version that is no integer", {}, R"({"version":"1","value":null})"},
      {"a value that is no string", {}, R"({"version":1,"value":{"agents":[]}})"},
      {"a result that is no object", {}, R"([1])"},
  };
  for (const auto& c : cases) {
    // The hook's error is returned before `raw` is looked at, and a set `raw` becomes the result
    // as it is. Each row therefore tests either an engine error or a malformed answer, never both.
    engine.before = [&](const cancelToken&, std::string_view, const json::Value&, std::optional<std::string>& raw) {
      if (!c.raw.empty()) raw = c.raw;
      return c.err;
    };
    consentState state;
    int64_t version = 0;
    Error err = slot.read({}, state, version);
    ASSERT_TRUE(err) << c.what;
    if (c.err) {
      EXPECT_TRUE(err.is(down)) << c.what;
    }
  }
}

// Traces the retry loop: each refused put leads to a new read and a new run of the mutation.
// Nothing of the failed attempt may carry over, or "/mine" would appear more than once.
TEST_F(SlotTest, ConflictsAreRetriedOnFreshDocuments) {
  // Another writer adds a record just before each of the first three writes.
  int othersWrites = 0;
  engine.before = [&](const cancelToken&, std::string_view method, const json::Value&, std::optional<std::string>&) {
    if (method == "shared.put" && othersWrites < 3) {
      othersWrites++;
      std::string doc = R"({"agents":[)";
      for (int i = 1; i <= othersWrites; i++) {
        doc += (i > 1 ? "," : "") + std::string(R"({"path":"/other)") + std::to_string(i) + R"(","name":"O"})";
      }
      // Moves the version on after the slot has read it, so the put that follows is refused. This
      // can lock the engine because the hook runs outside the engine's lock.
      engine.write(doc + "]}");
    }
    return Error();
  };
  std::vector<size_t> seen;
  slot.update([&](consentState& state) {
    seen.push_back(state.Agents.size());
    agentRecord r;
    r.Path = "/mine";
    r.Name = "Mine";
    state.Agents.push_back(r);
    return true;
  });
  // The mutation sees 0, 1, 2 and then 3 records of the other writer; the fourth put meets no new
  // write and is stored, with "/mine" last.
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 3}));
  consentState state = readBack();
  ASSERT_EQ(state.Agents.size(), 4u);
  EXPECT_EQ(state.Agents[3].Path, "/mine");
  EXPECT_EQ(engine.count("shared.put"), 4);
}

TEST_F(SlotTest, GivesUpAfterEightConflicts) {
  engine.write(R"({"agents":[]})");
  engine.before = [&](const cancelToken&, std::string_view method, const json::Value&, std::optional<std::string>& raw) {
    // Answered in place of the engine, so the stored value never changes. The engine records a
    // call before it runs the hook, which is why these puts are still counted.
    if (method == "shared.put") raw = R"({"stored":false})";
    return Error();
  };
  testing::logCapture log;
  int calls = 0;
  slot.update(addRecord(agentInfo{"/a", "A", "", "", ""}, &calls));
  EXPECT_EQ(calls, 8);
  EXPECT_EQ(engine.count("shared.put"), 8);
  EXPECT_EQ(engine.value(), std::optional<std::string>(R"({"agents":[]})"));
  EXPECT_EQ(log.count("gave up writing tovra.agents: it kept changing"), 1) << log.text();
  // The line about giving up is the only one that names the slot: single conflicts are not logged.
  EXPECT_EQ(log.count("tovra.agents"), 1);
}

TEST_F(SlotTest, StoredThatDoesNotDecodeCountsAsAConflict) {
  int puts = 0;
  engine.before = [&](const cancelToken&, std::string_view method, const json::Value&, std::optional<std::string>& raw) {
    // The method is tested first, so gets do not advance `puts`. The first put is answered with a
    // "stored" of the wrong type, the second with text that is no JSON, and the third reaches the
    // engine.
    if (method == "shared.put" && puts++ < 2) raw = puts == 1 ? R"({"stored":"yes"})" : "garbage";
    return Error();
  };
  slot.update(addRecord(agentInfo{"/a", "A", "", "", ""}));
  EXPECT_EQ(engine.count("shared.put"), 3);
  // Only puts the engine itself carried out count here, so one of the three attempts was stored.
  EXPECT_EQ(engine.storedPuts(), 1);
}

TEST_F(SlotTest, MutationGivingFalseWritesNothing) {
  int calls = 0;
  slot.update([&](consentState&) {
    calls++;
    return false;
  });
  // False means that there is nothing to change: the update ends after one read, and the mutation
  // is not run again.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(engine.count("shared.get"), 1);
  EXPECT_EQ(engine.count("shared.put"), 0);
}

TEST_F(SlotTest, EngineErrorsEndTheUpdateWithOneLogLine) {
  {
    engine.before = [](const cancelToken&, std::string_view, const json::Value&, std::optional<std::string>&) {
      return Error("no engine");
    };
    testing::logCapture log;
    int calls = 0;
    slot.update(addRecord(agentInfo{"/a", "A", "", "", ""}, &calls));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(log.count("could not read tovra.agents: no engine"), 1) << log.text();
  }
  {
    engine.before = [](const cancelToken&, std::string_view method, const json::Value&, std::optional<std::string>&) {
      return method == "shared.put" ? Error("lost") : Error();
    };
    testing::logCapture log;
    int calls = 0;
    slot.update(addRecord(agentInfo{"/a", "A", "", "", ""}, &calls));
    EXPECT_EQ(calls, 1);
    // The count covers both blocks, as they share the engine; the first block added nothing
    // because its update ended at the read.
    EXPECT_EQ(engine.count("shared.put"), 1);  // no second attempt after an error
    EXPECT_EQ(log.count("could not write tovra.agents: lost"), 1) << log.text();
  }
}

TEST(Slot, OneDeadlineBoundsEveryAttempt) {
  // An engine that answers only when the caller's token ends: the update's own deadline ends it,
  // whatever the token of any tool call.
  testing::slotEngine engine;
  std::mutex mu;
  std::condition_variable cv;
  engine.before = [&](const cancelToken& token, std::string_view, const json::Value&, std::optional<std::string>&) {
    std::unique_lock<std::mutex> lock(mu);
    // The condition never becomes true, so only the end of the token can wake this wait. Without a
    // deadline from the update the test would hang.
    waitWithToken(lock, cv, token, [] { return false; });
    return token.err();
  };
  consentSlot slot(engine, consentSlot::limits{8, 50ms});
  testing::logCapture log;
  slot.update(addRecord(agentInfo{"/a", "A", "", "", ""}));
  EXPECT_EQ(log.count("could not read tovra.agents: context deadline exceeded"), 1) << log.text();
  // The deadline covers the update as a whole: once it has passed, no further read is tried.
  EXPECT_EQ(engine.count("shared.get"), 1);
}

}  // namespace
}  // namespace tovra
