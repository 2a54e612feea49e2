// The shared slots: versioned values kept in the engine double's home, read with shared.get and
// written with shared.put, which may be told to conflict.
#include "dev-engine/internal.h"
#include "os/atomic_write.h"
#include "os/files.h"
#include "os/paths.h"

namespace tovra::dev {

namespace {

// Both callers hold slotMu, which this needs because it changes the slots and the flag.
void loadSlots(devEngine::state& s) {
  if (s.slotsLoaded) return;
  // Set before reading, so a missing or damaged file is tried once and then counts as having no
  // slots.
  s.slotsLoaded = true;
  std::string text;
  json::Value v;
  if (readFile(joinPath(s.home, "shared.json"), text) || json::parse(text, v)) return;
  const json::Value* list = member(v, "slots");
  if (!list || !list->isObject()) return;
  for (const auto& m : list->members()) {
    slot sl;
    sl.version = intOf(m.value, "version");
    if (const json::Value* val = member(m.value, "value")) sl.value = val->raw();
    // The file holds only persistent slots, so the flag is not stored there and is restored here;
    // without it the next save would drop them.
    sl.persist = true;
    s.slots[m.key] = std::move(sl);
  }
}

// Runs outside slotMu under its own mutex, so slots can be used while the disk works. If puts 4
// and 5 reach it in reverse order, 5 is written and 4 is skipped, as the text of 5 already
// includes the change of 4.
void saveSlots(devEngine::state& s, int64_t seq, const std::string& text) {
  std::lock_guard<std::mutex> guard(s.saveMu);
  if (seq <= s.savedSeq) return;  // a later state was written already
  s.savedSeq = seq;
  (void)writeFileAtomic(joinPath(s.home, "shared.json"), text, 0600);
}

// Makes the complete document each time, not just the changed slot, so any single save is enough
// to restore everything. The caller must hold slotMu.
std::string slotsText(devEngine::state& s) {
  json::Value slots = json::Value::map();
  for (const auto& [name, sl] : s.slots) {
    // A slot last stored without persist is left out, so it also vanishes from the file if it was
    // there before.
    if (!sl.persist) continue;
    json::Value one = json::Value::map();
    one.set("value", json::Value::raw(sl.value)).set("version", static_cast<long long>(sl.version));
    slots.set(name, std::move(one));
  }
  json::Value doc = json::Value::map();
  doc.set("slots", std::move(slots));
  return json::encode(doc, json::indented(false)) + "\n";
}

}  // namespace

// A slot that does not exist is no error: it is answered with version 0 and an empty value. The
// lock is released before the reply is sent.
void sharedGet(callContext& c) {
  std::string name = textOf(c.params, "name");
  if (name.empty()) return c.replyError(-32602, "shared.get needs the name of a slot");
  json::Value result = json::Value::map();
  {
    std::lock_guard<std::mutex> guard(c.engine->slotMu);
    loadSlots(*c.engine);
    auto it = c.engine->slots.find(name);
    int64_t version = it == c.engine->slots.end() ? 0 : it->second.version;
    std::string value = it == c.engine->slots.end() ? std::string() : it->second.value;
    result.set("name", name).set("value", json::Value::raw(value)).set("version", static_cast<long long>(version));
  }
  c.replyValue(result);
}

// Changes the slot and takes its snapshot under one lock, then saves and replies after releasing
// it. A refused put is a normal reply with stored false, not an error.
void sharedPut(callContext& c) {
  std::string name = textOf(c.params, "name");
  if (name.empty()) return c.replyError(-32602, "shared.put needs the name of a slot");
  // Uses get rather than member so that an explicit null is stored as a value instead of counting
  // as absent.
  const json::Value* value = c.params.get("value");
  const json::Value* expected = member(c.params, "expectedVersion");
  if (expected && !expected->asInt64()) return c.replyError(-32602, "expectedVersion must be an integer");
  bool persist = flagOf(c.params, "persist");
  const json::Value* conflicts = member(c.settings, "putConflicts");

  bool stored = false;
  int64_t version = 0, seq = 0;
  std::string text;
  {
    std::lock_guard<std::mutex> guard(c.engine->slotMu);
    devEngine::state& s = *c.engine;
    loadSlots(s);
    std::string setting = conflicts ? conflicts->raw() : std::string();
    // The count starts anew only when the setting's text changes. With 2, the next two puts
    // conflict and the third can store; writing 2 again has no effect until another value has been
    // seen in between.
    if (setting != s.conflictsSetting) {
      s.conflictsSetting = setting;
      s.conflictsLeft = conflicts ? intOf(c.settings, "putConflicts") : 0;
    }
    slot& sl = s.slots[name];
    if (s.conflictsLeft > 0) {
      s.conflictsLeft--;
      // At version 3, a put expecting 3 is refused here and told version 4; the value stays the
      // same, and a retry expecting 4 can succeed once no conflicts are left.
      sl.version++;  // as if another writer had just stored
    } else if (!expected || *expected->asInt64() == sl.version) {
      // Reached when no version was expected, which overwrites whatever is there, or when the
      // expected one matches.
      sl.value = value ? value->raw() : std::string();
      sl.version++;
      sl.persist = persist;
      stored = true;
    }
    version = sl.version;
    // Numbered in the same locked section that makes the text, so a higher number always means a
    // later state; saveSlots relies on that.
    seq = ++s.saveSeq;
    text = slotsText(s);
  }
  saveSlots(*c.engine, seq, text);
  json::Value result = json::Value::map();
  // The version is the current one even when nothing was stored, so the caller knows what to
  // expect in its next try.
  result.set("stored", stored).set("version", static_cast<long long>(version));
  c.replyValue(result);
}

}  // namespace tovra::dev
