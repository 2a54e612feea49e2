#include "consent/records.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/stamp.h"

namespace tovra {

namespace {

// Every key that the known fields of either object write. An unknown member with one of these
// names cannot be kept, in either kind of object.
constexpr std::array<std::string_view, 12> knownKeys = {
    "enabled", "agents", "path", "name", "publisher", "script", "runtime",
    "allowed", "askedAt", "decidedAt", "results", "resultsAskedAt",
};

bool isKnownKey(std::string_view key) {
  return std::find(knownKeys.begin(), knownKeys.end(), key) != knownKeys.end();
}

json::Value optionalBool(const std::optional<bool>& b) { return b ? json::Value(*b) : json::Value(nullptr); }

}  // namespace

unknownMembers unknownFields(std::string_view raw) {
  unknownMembers out;
  json::Value v;
  if (json::parse(raw, v) || !v.isObject()) return out;
  for (const auto& m : v.members()) {
    if (isKnownKey(m.key)) continue;
    out.insert_or_assign(m.key, m.value.raw());  // a repeated key: the last one counts
  }
  return out;
}

Error withFields(const json::Value& known, const unknownMembers& unknown, std::string& out) {
  std::string text;
  if (Error err = json::encode(known, text)) return err;
  if (unknown.empty()) {
    out = std::move(text);
    return {};
  }
  json::Value members;
  if (Error err = json::parse(text, members)) return err;
  json::Value merged = json::Value::map();
  for (const auto& m : members.members()) merged.set(m.key, json::Value::raw(m.value.raw()));
  for (const auto& [key, raw] : unknown) {
    if (!merged.get(key)) merged.set(key, json::Value::raw(raw));
  }
  std::string sorted;
  if (Error err = json::encode(merged, sorted)) return err;
  out = std::move(sorted);
  return {};
}

Error readAgentRecord(const json::Value& v, agentRecord& out) {
  out = agentRecord{};
  if (Error err = readAgentMembers(v, out)) return err;
  json::Fields f(v);
  f.optBool("allowed", out.Allowed)
      .str("askedAt", out.AskedAt)
      .str("decidedAt", out.DecidedAt)
      .optBool("results", out.Results)
      .str("resultsAskedAt", out.ResultsAskedAt);
  if (!f.ok()) return f.error();
  out.extra = unknownFields(v.raw());
  return {};
}

Error readConsentState(std::string_view text, consentState& out) {
  out = consentState{};
  json::Value v;
  if (Error err = json::parse(text, v)) return err;
  json::Fields f(v);
  json::Value agents;
  f.optBool("enabled", out.Enabled).value("agents", agents);
  if (!f.ok()) return f.error();
  if (!agents.isNull()) {
    if (!agents.isArray()) {
      return Error("json: cannot unmarshal " + std::string(json::typeName(agents.type())) +
                   " into field agents of type []agentRecord" + json::position(agents));
    }
    for (const auto& item : agents.items()) {
      agentRecord record;
      if (Error err = readAgentRecord(item, record)) return err;
      out.Agents.push_back(std::move(record));
    }
  }
  out.extra = unknownFields(text);
  return {};
}

Error writeAgentRecord(const agentRecord& record, std::string& out) {
  json::Value known = json::Value::object();
  addAgentMembers(known, record);
  known.set("allowed", optionalBool(record.Allowed));
  if (!record.AskedAt.empty()) known.set("askedAt", record.AskedAt);
  if (!record.DecidedAt.empty()) known.set("decidedAt", record.DecidedAt);
  if (record.Results) known.set("results", *record.Results);
  if (!record.ResultsAskedAt.empty()) known.set("resultsAskedAt", record.ResultsAskedAt);
  return withFields(known, record.extra, out);
}

Error writeConsentState(const consentState& state, std::string& out) {
  // "agents" is always a list, [] when there are no records.
  std::string agents = "[";
  for (size_t i = 0; i < state.Agents.size(); i++) {
    std::string record;
    if (Error err = writeAgentRecord(state.Agents[i], record)) return err;
    if (i > 0) agents += ',';
    agents += record;
  }
  agents += ']';
  json::Value known = json::Value::object();
  if (state.Enabled) known.set("enabled", *state.Enabled);
  known.set("agents", json::Value::raw(std::move(agents)));
  return withFields(known, state.extra, out);
}

agentRecord* find(consentState& state, const agentInfo& identity) {
  for (auto& record : state.Agents) {
    if (same(record, identity)) return &record;
  }
  return nullptr;
}

const agentRecord* find(const consentState& state, const agentInfo& identity) {
  return find(const_cast<consentState&>(state), identity);
}

std::string stamp(std::chrono::system_clock::time_point t) { return utcStamp(t); }

std::chrono::nanoseconds sinceStamp(std::string_view text, std::chrono::system_clock::time_point now) {
  using std::chrono::system_clock;
  constexpr std::chrono::nanoseconds never(int64_t{1} << 62);
  const system_clock::time_point epoch{};
  system_clock::time_point t;
  if (parseStamp(text, t) || t < epoch || now < epoch) return never;
  // Both lie between 1970 and the end of the clock's range, so their difference fits the
  // clock's own unit; it is capped there, before it turns into nanoseconds, because a clock
  // that counts in coarser units reaches further than nanoseconds can.
  const auto cap = std::chrono::duration_cast<system_clock::duration>(never);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::clamp(now - t, -cap, cap));
}

bool askedRecently(std::string_view text, std::chrono::nanoseconds window, std::chrono::system_clock::time_point now) {
  std::chrono::nanoseconds since = sinceStamp(text, now);
  return since < window && since >= -window;
}

namespace {

// The "shared.get" result: the slot's version and its text, read as a consent document. Every
// call reads the slot, and it seldom changes: the same bytes as last time give the document read
// then without looking into them, and a changed result whose document text is the same (a newer
// version of the same text) keeps the document and takes only the version.
Error decodeSlot(std::string& result, std::shared_ptr<const consentState>& state, int64_t& version,
                 consentSlot::lastRead& last) {
  {
    std::lock_guard<mutex> guard(last.mu);
    if (last.state && last.result == result) {
      state = last.state;
      version = last.version;
      // The result's room serves the next read.
      if (last.spare.capacity() < result.capacity()) last.spare.swap(result);
      return {};
    }
  }
  json::Value v;
  if (Error err = json::parse(result, v)) return err;
  json::Fields f(v);
  int64_t got = 0;
  json::Value value;
  f.i64("version", got).value("value", value);
  if (!f.ok()) return f.error();
  if (!value.isNull() && !value.isString()) {
    return Error("json: cannot unmarshal " + std::string(json::typeName(value.type())) +
                 " into field value of type string" + json::position(value));
  }

  version = got;
  static const std::string none;
  const std::string& text = value.isString() ? value.str() : none;
  std::shared_ptr<const consentState> known;
  {
    std::lock_guard<mutex> guard(last.mu);
    if (last.state && last.text == text) known = last.state;
  }
  if (!known) {
    auto fresh = std::make_shared<consentState>();
    if (value.isString()) {
      if (Error err = readConsentState(text, *fresh)) {
        // Not kept: the next read tries again, and says so again.
        logf("the slot %s could not be read (%v); treating it as empty", consentSlotName, err);
        state = std::make_shared<const consentState>();
        return {};
      }
    }
    known = std::move(fresh);
  }
  state = known;
  // The copies are made before anything of the last read changes: should memory run out, the
  // bytes kept still belong to the document kept, never to an older one.
  std::string keptText = text;
  std::lock_guard<mutex> guard(last.mu);
  last.result.swap(result);
  last.text.swap(keptText);
  last.version = got;
  last.state = std::move(known);
  return {};
}

}  // namespace

Error consentSlot::read(const cancelToken& token, consentState& state, int64_t& version) {
  std::shared_ptr<const consentState> shared;
  if (Error err = runSync(readAsync(token, shared, version))) return err;
  state = *shared;
  return {};
}

task<Error> consentSlot::readAsync(const cancelToken& token, std::shared_ptr<const consentState>& state,
                                   int64_t& version) {
  co_return co_await pendingRead(*this, token, state, version);
}

std::coroutine_handle<> consentSlot::pendingRead::await_suspend(std::coroutine_handle<> h) {
  // The same params on every read: written once.
  static const std::string params = [] {
    json::Value p = json::Value::map();
    p.set("name", std::string(consentSlotName));
    return json::encode(p);
  }();
  params_ = params;
  // The room of an earlier result takes this one: the slot's text is the same size most times.
  {
    std::lock_guard<mutex> guard(slot_.last_.mu);
    result_.swap(slot_.last_.spare);
  }
  call_.emplace(slot_.engine_.callEncodedAsync(token_, "shared.get", &params_, 1, noProgress_, result_));
  awaiting_.emplace(std::move(*call_).operator co_await());
  return awaiting_->await_suspend(h);
}

Error consentSlot::pendingRead::await_resume() {
  if (Error err = awaiting_->await_resume()) return err;
  return decodeSlot(result_, state_, version_, slot_.last_);
}

bool consentSlot::update(const consentMutation& mutation) {
  auto [token, cancel] = withDeadline(limits_.deadline);
  struct release {
    cancelFunc& fn;
    ~release() { fn(); }
  } releaseToken{cancel};

  for (int attempt = 0; attempt < limits_.attempts; attempt++) {
    consentState state;
    int64_t version = 0;
    if (Error err = read(token, state, version)) {
      logf("could not read %s: %v", consentSlotName, err);
      return false;
    }
    if (!mutation(state)) return true;

    std::string text;
    if (Error err = writeConsentState(state, text)) {
      logf("could not write %s: %v", consentSlotName, err);
      return false;
    }
    json::Value params = json::Value::map();
    params.set("expectedVersion", version);
    params.set("name", std::string(consentSlotName));
    params.set("persist", true);
    params.set("value", std::move(text));
    std::string result;
    if (Error err = engine_.call(token, "shared.put", params, nullptr, result)) {
      logf("could not write %s: %v", consentSlotName, err);
      return false;
    }
    json::Value v;
    bool stored = false;
    if (!json::parse(result, v)) {
      json::Fields f(v);
      f.boolean("stored", stored);
      if (!f.ok()) stored = false;
    }
    if (stored) return true;
    // The slot changed since the read: try again on what is there now.
  }
  logf("gave up writing %s: it kept changing", consentSlotName);
  return false;
}

}  // namespace tovra
