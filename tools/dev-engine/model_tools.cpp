// The engine double's own tools: a small fixed model (rain, sprinkler, wet grass) that
// describe_model, calculate and sensitivity answer about by exact enumeration, and the jobs that
// check_job and cancel_job follow.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "base/format.h"
#include "dev-engine/internal.h"
#include "os/atomic_write.h"
#include "os/files.h"
#include "os/paths.h"

namespace tovra::dev {

namespace {

// The bytes contain zeros, so the length must come from sizeof less one for the terminating NUL,
// as describeModel takes it. Treated as a plain C string the picture would be cut at its first
// zero byte.
constexpr char picturePNG[] = "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x18\x00\x00\x00\x10\x08\x02\x00\x00\x00\x83\x46\x28\xc2\x00\x00\x00\x47\x49\x44\x41\x54\x78\xda\x63\xf8\x4f\x25\xc0\x40\x2b\x83\x34\xa2\x16\x10\xa3\x0d\x53\x19\x03\xb2\x1c\x32\xc2\x63\x04\x56\x65\xd4\x36\x08\x4d\x1a\x97\x59\x78\x94\x0d\x5a\xaf\xe1\x8f\x35\x4c\x41\x7c\xb1\x46\x92\xfd\x24\x27\x48\xea\x18\x44\x64\x54\x0e\x45\xaf\x91\x94\x01\xa9\x96\xfb\x01\x26\x49\xda\x41\x0b\x22\x33\xac\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

// The position of a state in states is the index used for it in joint, in evidence and in the
// posterior arrays. The pointers are to string literals, so a node owns no text.
struct node {
  const char* id;
  const char* name;
  const char* description;
  std::array<const char*, 2> states;
  std::vector<const char*> parents;
};

// The order is fixed by the code that follows: index 0 is rain, 1 the sprinkler and 2 the grass,
// matching the arguments of joint and the indexes in posterior and in calculate's summary.
// Reordering the table without changing those would attach probabilities to the wrong names.
const std::array<node, 3> nodes = {{
    {"rain", "Rain", "Whether it rained in the last hour.", {"yes", "no"}, {}},
    {"sprinkler", "Sprinkler", "Whether the garden sprinkler ran.", {"on", "off"}, {"rain"}},
    {"grass_wet", "Grass wet", "Whether the grass is wet.", {"yes", "no"}, {"sprinkler", "rain"}},
}};
constexpr const char* networkName = "garden";

// The joint probability of (rain, sprinkler, grass wet), each 0 for the first state.
double joint(int r, int s, int g) {
  // Index 0 is the first state, so it rains with 0.2. The three tables multiply along the parents:
  // joint(0, 0, 0) is 0.2 * 0.01 * 0.99 = 0.00198.
  const double pRain[2] = {0.2, 0.8};
  const double pOn[2] = {0.01, 0.4};                    // by rain
  const double pWet[2][2] = {{0.99, 0.9}, {0.8, 0.0}};  // by sprinkler, rain
  // The tables hold only the chance of the first state; the second state gets the rest, which
  // keeps each pair summing to 1.
  double ps = s == 0 ? pOn[r] : 1 - pOn[r];
  double pg = g == 0 ? pWet[s][r] : 1 - pWet[s][r];
  return pRain[r] * ps * pg;
}

// Likelihood of each state of each node; 1 when nothing is observed.
using evidence = std::array<std::array<double, 2>, 3>;

// All ones leave every product in posterior unchanged, so the result is the model's prior: rain
// 0.2, sprinkler on 0.322, grass wet 0.44838.
evidence noEvidence() {
  evidence e;
  for (auto& n : e) n = {1, 1};
  return e;
}

// Posterior probabilities of every state; false when the evidence is impossible.
bool posterior(const evidence& e, std::array<std::array<double, 2>, 3>& out) {
  // Cleared first because the loops below add into out; what the caller's array held before does
  // not matter.
  for (auto& n : out) n = {0, 0};
  double z = 0;
  for (int r = 0; r < 2; r++) {
    for (int s = 0; s < 2; s++) {
      for (int g = 0; g < 2; g++) {
        // Each of the eight combinations is weighted by the likelihood of its three states. A
        // likelihood of 0 removes the combinations with that state, and a value between only
        // shifts the balance.
        double p = joint(r, s, g) * e[0][r] * e[1][s] * e[2][g];
        // The same weight goes into the total and into one state of each node, so each node's two
        // sums add up to z and become probabilities after the division below.
        z += p;
        out[0][r] += p;
        out[1][s] += p;
        out[2][g] += p;
      }
    }
  }
  // Nothing is left to normalise when every combination has weight 0, as with no rain, the
  // sprinkler off and wet grass, where pWet is 0.0. Returning here avoids dividing by zero; out
  // then holds no probabilities.
  if (z <= 0) return false;
  for (auto& n : out) {
    for (auto& p : n) p /= z;
  }
  return true;
}

// Accepts the id or the displayed name, both compared exactly and with case, so "grass_wet" and
// "Grass wet" give 2 and "grass wet" gives -1. Callers must test for -1 before they index with the
// result.
int nodeIndex(std::string_view key) {
  for (size_t i = 0; i < nodes.size(); i++) {
    if (key == nodes[i].id || key == nodes[i].name) return static_cast<int>(i);
  }
  return -1;
}

// Keeps four decimals for the JSON figures: 0.44838 becomes 0.4484. The calculations themselves
// use the unrounded values.
double rounded(double p) { return std::round(p * 10000) / 10000; }

// Takes a fraction, not a percentage: 0.44838 gives "44.8%".
std::string percent(double p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", p * 100);
  return buf;
}

// The tools use -32602, JSON-RPC's code for invalid params, for arguments or case contents that do
// not fit, and -32000 when a named file is absent or cannot be read.
Error rpcErr(int64_t code, std::string message) { return Error::rpc(rpcError{code, std::move(message), {}}); }

// The model file named by the "path" argument: absolute and present.
Error modelPath(std::string_view tool, const json::Value& args, std::string& path) {
  // The path is handed back through the parameter even when a check below fails, so callers use it
  // only after an empty Error.
  path = textOf(args, "path");
  if (path.empty()) {
    return rpcErr(-32602, format("%s needs the argument path: the absolute path of a model file.", tool));
  }
  if (path[0] != '/') return rpcErr(-32602, format("The path %s is not absolute; give the model file's absolute path.", path));
  // Only the presence of a regular entry is tested and a folder is refused; the file's contents
  // are not opened here.
  if (!exists(path) || isDir(path)) return rpcErr(-32000, format("There is no model file at %s.", path));
  return {};
}

// Cuts at the last dot only, so "garden.v2.net" gives "garden.v2". A name that starts with its
// only dot, such as ".garden", is kept whole so that the result is not empty.
std::string stem(const std::string& path) {
  std::string base = baseName(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

// Writes a new file under the engine's home and gives its path.
Error writeResult(devEngine::state& engine, std::string_view folder, const std::string& name,
                  std::string_view ext, std::string_view data, std::string& path) {
  std::string dir = joinPath(engine.home, folder);
  // The folder is made on demand with access for the owner only, so the first result in a new home
  // needs no preparation.
  if (Error err = mkdirAll(dir, 0700)) return err;
  int64_t n;
  {
    // The file counter shares the mutex of the jobs. The lock covers just the increment, so that
    // slow disk work does not hold up check_job or cancel_job.
    std::lock_guard<std::mutex> guard(engine.jobMu);
    // One counter serves pictures and results alike. Two calls at the same time get different
    // numbers and so cannot overwrite each other's file, even for the same model.
    n = ++engine.lastFile;
  }
  // With the name "garden-calculate", the number 3 and the extension "json" the file is
  // garden-calculate-3.json.
  path = joinPath(dir, format("%s-%d.%s", name, n, ext));
  return writeFileAtomic(path, data, 0600);
}

// Turns the posterior array into an object keyed by node id and then by state name, for example
// rain with yes 0.2 and no 0.8 when nothing is observed. It must be given the result of a
// successful posterior call.
json::Value distribution(const std::array<std::array<double, 2>, 3>& post) {
  json::Value out = json::Value::object();
  for (size_t i = 0; i < nodes.size(); i++) {
    json::Value states = json::Value::object();
    for (int k = 0; k < 2; k++) states.set(nodes[i].states[k], rounded(post[i][k]));
    out.set(nodes[i].id, std::move(states));
  }
  return out;
}

// Builds the text from the node table, then writes the picture, and fills the answer last. A
// failed write therefore returns its error with no text or view set in the answer.
Error describeModel(callContext& call, const json::Value& args, json::Value& answer) {
  std::string path;
  if (Error err = modelPath("describe_model", args, path)) return err;
  bool descriptions = flagOf(args, "includeDescriptions");
  std::string text = format("%s holds one network, %q, with %d nodes:\n", baseName(path), networkName, nodes.size());
  for (const auto& n : nodes) {
    std::string parents;
    // The separator goes in front of every parent but the first, which gives "sprinkler, rain" for
    // the grass.
    for (const char* p : n.parents) parents += (parents.empty() ? "" : ", ") + std::string(p);
    text += format("- %s (id %s, labelled): states %s, %s; %s", n.name, n.id, n.states[0], n.states[1],
                   parents.empty() ? std::string("no parents") : "parents " + parents);
    if (descriptions) text += format(". Description: %s", n.description);
    text += "\n";
  }
  text += "(tovra-dev-engine stands in for the engine service: it answers about this fixed model whatever the file holds.)";

  std::string picture;
  // The answer carries the path of the written picture, not its bytes, while the drawing in the
  // view is sent inline. Each call writes a new file.
  if (Error err = writeResult(*call.engine, "pictures", stem(path), "png",
                              std::string_view(picturePNG, sizeof picturePNG - 1), picture)) {
    return err;
  }
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"240\" height=\"160\" viewBox=\"0 0 240 160\">"
      "<g fill=\"#e8eef7\" stroke=\"#2a5aa0\"><ellipse cx=\"50\" cy=\"40\" rx=\"40\" ry=\"18\"/>"
      "<ellipse cx=\"190\" cy=\"40\" rx=\"45\" ry=\"18\"/><ellipse cx=\"120\" cy=\"125\" rx=\"48\" ry=\"18\"/></g>"
      "<g stroke=\"#2a5aa0\"><line x1=\"90\" y1=\"40\" x2=\"145\" y2=\"40\"/><line x1=\"65\" y1=\"57\" x2=\"105\" "
      "y2=\"108\"/><line x1=\"175\" y1=\"57\" x2=\"135\" y2=\"108\"/></g><g font-family=\"sans-serif\" "
      "font-size=\"13\" text-anchor=\"middle\"><text x=\"50\" y=\"45\">Rain</text><text x=\"190\" "
      "y=\"45\">Sprinkler</text><text x=\"120\" y=\"130\">Grass wet</text></g></svg>";
  json::Value view = json::Value::object();
  view.set("title", baseName(path)).set("svg", svg).set("file", path);
  answer.set("text", text).set("image", picture).set("view", std::move(view));
  return {};
}

// Reads the cases file: a JSON array of {id, observations: [{node, network, entries: [{value, weight}]}]}.
Error readCases(const std::string& path, std::vector<std::pair<std::string, evidence>>& out) {
  std::string text;
  if (Error err = readFile(path, text)) return rpcErr(-32000, format("The cases file could not be read: %v", err));
  json::Value v;
  if (Error err = json::parse(text, v)) return rpcErr(-32602, format("The cases file is not JSON: %v", err));
  if (!v.isArray()) return rpcErr(-32602, "The cases file must hold a JSON array of cases.");
  // Counts from 1 and includes cases that have an id, so a nameless third case is called "case 3"
  // even when the first two are named.
  int n = 0;
  for (const auto& c : v.items()) {
    n++;
    std::string id = textOf(c, "id");
    // An id that is not a string, such as the number 7, is used by its JSON text. An id of null
    // counts as absent, because member hides nulls, and falls through to the numbered name.
    if (const json::Value* raw = member(c, "id"); raw && !raw->isString()) id = raw->raw();
    if (id.empty()) id = format("case %d", n);
    // Each case starts unobserved, so nothing carries over from the case before it.
    evidence e = noEvidence();
    const json::Value* obs = member(c, "observations");
    if (obs && obs->isArray()) {
      for (const auto& o : obs->items()) {
        std::string nodeKey = textOf(o, "node");
        int idx = nodeIndex(nodeKey);
        if (idx < 0) return rpcErr(-32602, format("Case %s observes %q, which is not a node of the model.", id, nodeKey));
        const json::Value* entries = member(o, "entries");
        // An observation without entries leaves the node unobserved. Going on would store the
        // zeros below and make the whole case impossible.
        if (!entries || !entries->isArray() || entries->items().empty()) continue;
        // Starting at zero means a state that is not listed is ruled out: the single entry "yes"
        // gives {1, 0}.
        std::array<double, 2> like = {0, 0};
        for (const auto& en : entries->items()) {
          std::string value = textOf(en, "value");
          double weight = 1;
          // A missing weight counts as 1. Only the ratio of the weights matters, since posterior
          // normalises: rain with yes 3 and no 1 gives 0.2 * 3 = 0.6 against 0.8 * 1 = 0.8, so yes
          // has 0.6 / 1.4, about 0.43.
          if (const json::Value* w = member(en, "weight"); w && w->isNumber()) weight = w->asDouble().value_or(1);
          bool known = false;
          for (int k = 0; k < 2; k++) {
            if (value == nodes[idx].states[k]) {
              // A value given twice in one observation keeps the last weight; weights are not
              // added.
              like[k] = weight;
              known = true;
            }
          }
          if (!known) {
            // One unknown state or node fails the whole file, so calculate does not go on with
            // part of the cases.
            return rpcErr(-32602, format("Case %s gives %q for %s, which has the states %s and %s.", id, value,
                                         nodes[idx].id, nodes[idx].states[0], nodes[idx].states[1]));
          }
        }
        // A second observation of the same node in a case replaces the first instead of combining
        // with it.
        e[idx] = like;
      }
    }
    out.emplace_back(id, e);
  }
  if (out.empty()) return rpcErr(-32602, "The cases file holds no cases.");
  return {};
}

// Reads all the cases before the first notification goes out, so a bad argument or cases file ends
// in an error with no log or progress sent. After that each case is computed on its own and the
// results are written to one file.
Error calculate(callContext& call, const json::Value& args, json::Value& answer) {
  std::string path;
  if (Error err = modelPath("calculate", args, path)) return err;
  std::vector<std::pair<std::string, evidence>> cases;
  if (std::string casesPath = textOf(args, "cases"); !casesPath.empty()) {
    if (Error err = readCases(casesPath, cases)) return err;
  } else {
    // Without a cases file there is still one case to report, with nothing observed, which yields
    // the prior probabilities.
    cases.emplace_back("saved scenario", noEvidence());
  }
  json::Value log = json::Value::map();
  log.set("text", format("loaded %s: 1 network, %d nodes\n", baseName(path), nodes.size()));
  call.notify("$/log", std::move(log));

  json::Value results = json::Value::array();
  std::string summary;
  int64_t i = 0;
  for (const auto& [id, e] : cases) {
    i++;
    json::Value progress = json::Value::map();
    json::Value value = json::Value::map();
    // The count is of cases already finished while the stage names the one about to start, so
    // three cases report 0, 1 and 2 of 3. No notification says 3 of 3; the answer itself marks the
    // end.
    value.set("done", static_cast<long long>(i - 1)).set("stage", format("Calculating %s", id))
        .set("total", static_cast<long long>(cases.size()));
    progress.set("value", std::move(value));
    call.notify("$/progress", std::move(progress));

    std::array<std::array<double, 2>, 3> post;
    json::Value one = json::Value::object();
    one.set("id", id);
    // An impossible case gets an error entry of its own and the loop goes on, so one contradiction
    // does not cost the results of the other cases.
    if (posterior(e, post)) {
      one.set("nodes", distribution(post));
      // These are the first states of nodes 2, 0 and 1. With nothing observed they read 44.8%,
      // 20.0% and 32.2%.
      summary += format("\n- %s: Grass wet is yes with %s, Rain is yes with %s, the sprinkler ran with %s.", id,
                        percent(post[2][0]), percent(post[0][0]), percent(post[1][0]));
    } else {
      one.set("error", "The evidence of this case is impossible in the model.");
      summary += format("\n- %s: the evidence is impossible in the model.", id);
    }
    results.push(std::move(one));
  }
  json::Value doc = json::Value::object();
  // The results are passed without a move here because the figures below need them again; the last
  // use is the one that moves them.
  doc.set("model", path).set("network", networkName).set("cases", results);
  std::string file;
  if (Error err = writeResult(*call.engine, "results", stem(path) + "-calculate", "json",
                              json::encode(doc, json::indented(false)) + "\n", file)) {
    return err;
  }
  json::Value figures = json::Value::object();
  figures.set("network", networkName).set("cases", std::move(results));
  json::Value files = json::Value::array();
  files.push(file);
  answer.set("text", format("Calculated %s for %d case%s:%s\nThe full results are in %s.", baseName(path),
                            cases.size(), cases.size() == 1 ? "" : "s", summary, file))
      .set("files", std::move(files))
      .set("figures", std::move(figures));
  return {};
}

// For each tested node it sets one state at a time as certain, recomputes the target's first state
// and records the lowest and highest value found. Nodes are varied one by one, with all the others
// unobserved.
Error sensitivity(callContext& call, const json::Value& args, json::Value& answer) {
  std::string path;
  if (Error err = modelPath("sensitivity", args, path)) return err;
  std::string target = textOf(args, "target");
  int t = nodeIndex(target);
  if (t < 0) return rpcErr(-32602, format("There is no node %q in %s.", target, baseName(path)));
  // The network may be left out; when it is given it must be the one name this model has.
  if (std::string net = textOf(args, "network"); !net.empty() && net != networkName) {
    return rpcErr(-32602, format("There is no network %q in %s.", net, baseName(path)));
  }
  std::vector<int> tested;
  // An empty array is a valid list and gives a report without nodes; only a missing or non-array
  // value means every other node.
  if (const json::Value* list = member(args, "nodes"); list && list->isArray()) {
    for (const auto& item : list->items()) {
      int idx = item.isString() ? nodeIndex(item.str()) : -1;
      if (idx < 0) return rpcErr(-32602, format("There is no node %s in %s.", item.raw(), baseName(path)));
      // The target is dropped silently, as observing it would only move it between 0 and 1. A node
      // listed twice is tested and reported twice.
      if (idx != t) tested.push_back(idx);
    }
  } else {
    for (int i = 0; i < static_cast<int>(nodes.size()); i++) {
      if (i != t) tested.push_back(i);
    }
  }
  struct swing {
    int node;
    double low, high;
  };
  std::vector<swing> swings;
  for (int idx : tested) {
    // The bounds start the wrong way round, low at 1 and high at 0, so the first probability
    // replaces both.
    swing s{idx, 1, 0};
    for (int k = 0; k < 2; k++) {
      evidence e = noEvidence();
      // Certain evidence for state k: one likelihood is 1 and the other 0.
      e[idx] = {k == 0 ? 1.0 : 0.0, k == 1 ? 1.0 : 0.0};
      std::array<std::array<double, 2>, 3> post;
      if (!posterior(e, post)) continue;
      // With the grass as target, the sprinkler gives 0.9006 when on and 0.2336 when off, a swing
      // of 0.6669. Rain gives 0.8019 and 0.36, a swing of 0.4419.
      s.low = std::min(s.low, post[t][0]);
      s.high = std::max(s.high, post[t][0]);
    }
    swings.push_back(s);
  }
  // The widest swing comes first, so for the grass the sprinkler is listed before rain. Nodes with
  // equal swings have no promised order, since std::sort is not stable.
  std::sort(swings.begin(), swings.end(), [](const swing& a, const swing& b) { return a.high - a.low > b.high - b.low; });
  json::Value report = json::Value::array();
  std::string text = format("What moves %s = %s most:", nodes[t].name, nodes[t].states[0]);
  for (const auto& s : swings) {
    json::Value one = json::Value::object();
    // The range is taken from the exact bounds and then rounded, so it can differ in the last
    // digit from max minus min as printed.
    one.set("node", nodes[s.node].id).set("min", rounded(s.low)).set("max", rounded(s.high))
        .set("range", rounded(s.high - s.low));
    report.push(std::move(one));
    text += format("\n- %s moves it between %s and %s.", nodes[s.node].name, percent(s.low), percent(s.high));
  }
  json::Value doc = json::Value::object();
  doc.set("model", path).set("network", networkName).set("target", nodes[t].id).set("state", nodes[t].states[0])
      .set("nodes", report);
  std::string file;
  if (Error err = writeResult(*call.engine, "results", stem(path) + "-sensitivity", "json",
                              json::encode(doc, json::indented(false)) + "\n", file)) {
    return err;
  }
  json::Value files = json::Value::array();
  files.push(file);
  answer.set("text", text).set("files", std::move(files)).set("figures", std::move(report));
  return {};
}

// Works in two locked sections with the wait between them: the first copies the times, the second
// reads the job's state afresh. The mutex is free during the wait, so other calls can add or
// cancel jobs and take file numbers.
Error checkJob(callContext& call, const json::Value& args, json::Value& answer) {
  const json::Value* idValue = member(args, "job");
  if (!idValue || !idValue->asInt64()) return rpcErr(-32602, "check_job needs the job number.");
  int64_t id = *idValue->asInt64();
  // A wait of 100 becomes 40 and one of -5 becomes 0, which answers at once.
  int64_t waitSeconds = std::clamp<int64_t>(intOf(args, "waitSeconds", 25), 0, 40);
  steadyClock::time_point doneAt, started;
  {
    std::lock_guard<std::mutex> guard(call.engine->jobMu);
    auto it = call.engine->jobs.find(id);
    if (it == call.engine->jobs.end()) return rpcErr(-32602, format("There is no job %d.", id));
    doneAt = it->second.doneAt;
    started = it->second.started;
  }
  // Waits no longer than the job needs: with 10 seconds left and a wait of 25 the call returns
  // after about 10.
  steadyClock::time_point until = std::min(doneAt, steadyClock::now() + std::chrono::seconds(waitSeconds));
  if (until > steadyClock::now()) {
    // When the sleep ends with an error, that error is the call's result and the job stays as it
    // was.
    if (Error err = sleepFor(call.token, until - steadyClock::now())) return err;
  }
  std::lock_guard<std::mutex> guard(call.engine->jobMu);
  // The job is looked up again because its state may have changed while the lock was free; a
  // cancellation made during the wait shows here, once the wait is over.
  job& j = call.engine->jobs[id];
  json::Value state = json::Value::map();
  state.set("id", static_cast<long long>(id));
  // Tested before the time, so a cancelled job stays cancelled after its doneAt has passed and its
  // stored answer is not given out.
  if (j.cancelled) {
    state.set("state", "cancelled");
    answer.set("text", format("Job %d (%s) was cancelled.", id, j.tool)).set("job", std::move(state));
  } else if (steadyClock::now() >= j.doneAt) {
    // The stored answer's members are copied into this one and the job stays in the map, so asking
    // again gives the same result.
    for (const auto& m : j.answer.members()) answer.set(m.key, m.value);
    state.set("state", "done");
    answer.set("job", std::move(state));
  } else {
    // The share of the planned time that has passed: 3 seconds into a 12 second job is 0.25, shown
    // as 25%.
    double part = std::chrono::duration<double>(steadyClock::now() - started) / (j.doneAt - started);
    state.set("state", "running");
    answer.set("text", format("Job %d (%s) is still running, about %d%% done. Call check_job again.", id, j.tool,
                              static_cast<int64_t>(part * 100)))
        .set("job", std::move(state));
  }
  return {};
}

// Only sets a flag; the entry remains so that checkJob can report the cancellation. The flag is
// set whether or not doneAt has passed, and cancelling twice gives the same answer.
Error cancelJob(callContext& call, const json::Value& args, json::Value& answer) {
  const json::Value* idValue = member(args, "job");
  if (!idValue || !idValue->asInt64()) return rpcErr(-32602, "cancel_job needs the job number.");
  int64_t id = *idValue->asInt64();
  std::lock_guard<std::mutex> guard(call.engine->jobMu);
  auto it = call.engine->jobs.find(id);
  if (it == call.engine->jobs.end()) return rpcErr(-32602, format("There is no job %d.", id));
  it->second.cancelled = true;
  answer.set("text", format("Job %d (%s) was cancelled; files it already wrote stay.", id, it->second.tool));
  return {};
}

// The windows are the members of the "apps" setting whose value is true. The settings are fetched
// on each call, so a change to the control file shows in the next list.
Error listWindows(callContext& call, json::Value& answer) {
  json::Value settings = call.engine->settings.current();
  std::string text;
  int n = 0;
  if (const json::Value* apps = member(settings, "apps"); apps && apps->isObject()) {
    for (const auto& m : apps->members()) {
      if (!m.value.isBool() || !m.value.boolean()) continue;
      // Only open windows are counted, so with the first and third of three apps true they become
      // windows 1 and 2. A window's number can therefore change when another is switched on or
      // off.
      n++;
      text += format("\n- window %d: %s, no model open%s", n, m.key, n == 1 ? " (calls that name no window go here)" : "");
    }
  }
  answer.set("text", n == 0 ? std::string("No tovra windows that serve tools are open.")
                            : format("%d tovra window%s serve%s tools:%s", n, n == 1 ? "" : "s", n == 1 ? "s" : "", text));
  return {};
}

}  // namespace

// The answer is complete when the job is added; checkJob merely withholds it until doneAt. No
// thread works on the job, so the two times alone decide how it appears to progress.
int64_t addJob(devEngine::state& engine, std::string tool, json::Value answer, steadyClock::time_point started,
               steadyClock::time_point doneAt) {
  std::lock_guard<std::mutex> guard(engine.jobMu);
  // Incremented before use and under the same lock as the insertion, so two jobs added at once get
  // different numbers.
  int64_t id = ++engine.lastJob;
  engine.jobs[id] = job{std::move(tool), std::move(answer), started, doneAt, false};
  return id;
}

// Matches the tool name exactly and hands over to its function. On failure the returned Error is
// the result and the answer may be incomplete, so callers look at the Error first.
Error engineToolAnswer(callContext& call, std::string_view tool, const json::Value& args, json::Value& answer) {
  // Reset to an empty object so that members from an earlier use of the value cannot remain.
  answer = json::Value::object();
  if (tool == "describe_model") return describeModel(call, args, answer);
  if (tool == "calculate") return calculate(call, args, answer);
  if (tool == "sensitivity") return sensitivity(call, args, answer);
  if (tool == "check_job") return checkJob(call, args, answer);
  if (tool == "cancel_job") return cancelJob(call, args, answer);
  if (tool == "list_windows") return listWindows(call, answer);
  return rpcErr(-32602, format("There is no tool %q.", tool));
}

}  // namespace tovra::dev
