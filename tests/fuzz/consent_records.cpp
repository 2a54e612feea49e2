// libFuzzer target: the consent document in the engine's shared slot, its timestamps, and what
// the dialogs show of its records. A document that reads writes back to compact JSON that reads
// as the same document, unknown members kept; a record is found by its own identity; a stamp
// reads back from the text written for it, and time since a stamp never overflows and counts as
// recent only within the window; the dialog texts for a record have only their own line breaks.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/stamp.h"
#include "consent/consent.h"
#include "consent/dialog_text.h"
#include "consent/records.h"
#include "fuzz_check.h"
#include "json/json.h"

namespace {

using namespace tovra;
using namespace std::chrono_literals;
using fuzz::check;

bool recordUTF8(const agentRecord& r) {
  bool ok = true;
  for (const std::string* s : {&r.Path, &r.Name, &r.Publisher, &r.Script, &r.Runtime, &r.AskedAt, &r.DecidedAt,
                               &r.ResultsAskedAt}) {
    ok = ok && fuzz::validUTF8(*s);
  }
  for (const auto& [key, raw] : r.extra) ok = ok && fuzz::validUTF8(key);
  return ok;
}

std::string written(const consentState& state) {
  std::string text;
  check(!writeConsentState(state, text), "a document that reads does not write");
  return text;
}

void checkStamp(std::string_view text) {
  using std::chrono::system_clock;
  const system_clock::time_point now = system_clock::now();
  const std::chrono::nanoseconds since = sinceStamp(text, now);
  const bool recent = askedRecently(text, 2min, now);
  system_clock::time_point t;
  if (parseStamp(text, t)) {
    check(since == std::chrono::nanoseconds(int64_t{1} << 62) && !recent, "a text that is no stamp counts", text);
    return;
  }
  // The text written for a stamp reads back as the stamp without its fraction of a second.
  system_clock::time_point back;
  check(!parseStamp(stamp(t), back) && back == std::chrono::floor<std::chrono::seconds>(t), "a stamp does not read back",
        text);
  if (recent) check(t >= now - 2min && t <= now + 2min, "a stamp outside the window counts as recent", text);
  if (t < system_clock::time_point{}) check(!recent, "a stamp before 1970 counts as recent", text);
}

// Texts that the dialogs show: each of the record's names and paths on one line, bounded, so
// that the text has exactly the line breaks of the template.
void checkDialogTexts(const agentInfo& who) {
  agentInfo blank;
  if (who.isScript()) blank.Script = "s";
  auto breaks = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  check(breaks(consentText(who)) == breaks(consentText(blank)), "the consent text has other line breaks");
  check(breaks(resultsText(who)) == breaks(resultsText(blank)), "the results text has other line breaks");
  for (const std::string* field : {&who.Path, &who.Name, &who.Publisher, &who.Script, &who.Runtime}) {
    std::string line = dialogLine(*field);
    check(line.size() <= dialogLineLimit && fuzz::validUTF8(line), "a dialog line too long or not UTF-8", line);
    check(dialogLine(line) == line, "a dialog line changes again", line);
  }
}

void checkDocument(std::string_view input) {
  consentState state;
  if (readConsentState(input, state)) return;
  for (const auto& [key, raw] : state.extra) {
    check(key != "enabled" && key != "agents" && key != "name", "a known key kept as unknown", key);
  }
  const std::string text = written(state);
  std::string compacted;
  check(!json::compact(text, compacted) && compacted == text, "the document is not written compact", text);
  consentState again;
  check(!readConsentState(text, again), "a written document does not read", text);
  check(written(again) == text, "writing the document is not stable", text);
  check(again.Agents.size() == state.Agents.size() && again.Enabled == state.Enabled, "records or enabled changed");
  std::vector<std::string> keys, keysAgain;
  for (const auto& [key, raw] : state.extra) keys.push_back(key);
  for (const auto& [key, raw] : again.extra) keysAgain.push_back(key);
  bool utf8 = std::all_of(keys.begin(), keys.end(), [](const std::string& k) { return fuzz::validUTF8(k); });
  if (utf8) check(keys == keysAgain, "unknown members were lost");

  for (size_t i = 0; i < state.Agents.size(); i++) {
    const agentRecord& r = state.Agents[i];
    const agentRecord* found = find(state, r);
    check(found != nullptr && found <= &r, "a record is not found by its own identity");
    if (recordUTF8(r)) {
      const agentRecord& b = again.Agents[i];
      check(b.identity() == r.identity() && b.Allowed == r.Allowed && b.AskedAt == r.AskedAt &&
                b.DecidedAt == r.DecidedAt && b.Results == r.Results && b.ResultsAskedAt == r.ResultsAskedAt,
            "a record does not read back", text);
    }
    checkStamp(r.AskedAt);
    checkDialogTexts(r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::text(data, size);
  checkDocument(input);
  checkStamp(input);
  if (size <= 400) checkDialogTexts(agentInfo{std::string(input), std::string(input), "", std::string(input), "Node.js"});
  return 0;
}
