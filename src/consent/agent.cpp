/*
 * Works out which program is calling by climbing parent processes from a start pid until one is
 * neither a wrapper nor a package runner. What is found there is either an app, known by publisher
 * or path, or a language runtime, whose command line is then searched for the script that becomes
 * the identity. A runtime that an app bundle ships and signs for its own script counts as that
 * app. The tables drive these choices, and the JSON functions store and restore the resulting
 * identity for later comparison.
 */
#include "base/text.h"
#include "consent/agent.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "os/paths.h"

namespace tovra {

namespace {

// One runtime's row in an option table. The runtime text must be spelled like the display name in
// the runtimes table, since inFlags compares the two exactly.
struct runtimeFlags {
  std::string_view runtime;
  std::vector<std::string_view> flags;
};

// Program names are compared lower-cased with these tables.
constexpr std::array<std::string_view, 27> passThrough = {
    "cmd", "powershell", "pwsh", "bash", "sh", "zsh", "fish", "dash", "conhost",
    "openconsole", "windowsterminal", "wsl", "env", "login", "sudo", "timeout", "npx", "uvx",
    "npx-cli", "npm-cli", "npm", "pnpm", "pnpx", "yarn", "bunx", "uv", "pipx",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> runtimes = {{
    {"node", "Node.js"},
    {"bun", "Bun"},
    {"deno", "Deno"},
    {"python", "Python"},
    {"python3", "Python"},
    {"pythonw", "Python"},
    {"py", "Python"},
    {"pypy", "Python"},
    {"pypy3", "Python"},
    {"java", "Java"},
    {"javaw", "Java"},
    {"ruby", "Ruby"},
    {"perl", "Perl"},
    {"php", "PHP"},
}};

// Options whose value is the next word, so that the value is not taken for the script.
const std::array<runtimeFlags, 4> valueFlags = {{
    {"Node.js",
     {"-r", "--require", "--import", "--loader", "--experimental-loader", "-C", "--conditions",
      "--input-type", "--title", "--env-file"}},
    {"Python", {"-W", "-X", "-Q"}},
    {"Java",
     {"-cp", "-classpath", "--class-path", "-p", "--module-path", "--add-modules", "--add-opens",
      "--add-exports", "--add-reads"}},
    {"Deno", {"--config", "-c", "--import-map", "--cert", "--location"}},
}};

// Options with which the code itself is given on the command line.
const std::array<runtimeFlags, 7> evalFlags = {{
    {"Node.js", {"-e", "--eval", "-p", "--print"}},
    {"Bun", {"-e", "--eval", "-p", "--print"}},
    {"Deno", {"eval"}},
    {"Python", {"-c"}},
    {"Ruby", {"-e"}},
    {"Perl", {"-e", "-E"}},
    {"PHP", {"-r"}},
}};

// Entries must be lower-case: isRuntimeMaker lower-cases the publisher and looks for them anywhere
// in it, so a legal form after the name makes no difference.
constexpr std::array<std::string_view, 15> runtimeMakers = {
    "openjs", "node.js foundation", "python software foundation", "oracle", "eclipse",
    "adoptium", "azul", "amazon", "microsoft", "bellsoft", "red hat", "deno", "oven",
    "anaconda", "activestate",
};

// Case folding is ASCII-only: program names, runtime names and the publishers compared here are
// written in ASCII, and bytes of other scripts stay as they are.
std::string lower(std::string_view s) { return lowerASCII(s); }

bool equalFold(std::string_view a, std::string_view b) { return equalFoldASCII(a, b); }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The extension of the last element: from its last "." to the end, or empty.
std::string_view extensionOf(std::string_view base) {
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base.substr(dot);
}

template <size_t N>
bool inFlags(const std::array<runtimeFlags, N>& table, std::string_view runtime, std::string_view word) {
  for (const auto& row : table) {
    if (row.runtime != runtime) continue;
    return std::find(row.flags.begin(), row.flags.end(), word) != row.flags.end();
  }
  return false;
}

}  // namespace

void addAgentMembers(json::Value& object, const agentInfo& agent) {
  object.set("path", agent.Path);
  object.set("name", agent.Name);
  if (!agent.Publisher.empty()) object.set("publisher", agent.Publisher);
  if (!agent.Script.empty()) object.set("script", agent.Script);
  if (!agent.Runtime.empty()) object.set("runtime", agent.Runtime);
}

json::Value agentJSON(const agentInfo& agent) {
  json::Value v = json::Value::object();
  addAgentMembers(v, agent);
  return v;
}

Error readAgentMembers(const json::Value& object, agentInfo& agent) {
  json::Fields f(object);
  f.str("path", agent.Path)
      .str("name", agent.Name)
      .str("publisher", agent.Publisher)
      .str("script", agent.Script)
      .str("runtime", agent.Runtime);
  return f.error();
}

std::string label(const agentInfo& agent) {
  if (agent.isScript()) return agent.Name + " (a " + agent.Runtime + " script, not signed by a publisher)";
  if (agent.Publisher.empty()) return agent.Name + " (not signed by a publisher)";
  if (equalFold(agent.Name, agent.Publisher)) return agent.Name;
  return agent.Name + " (" + agent.Publisher + ")";
}

bool same(const agentInfo& a, const agentInfo& b) {
  // A script and an app are never the same, whatever their names. The runtime's path is not
  // compared, so the same script text under another copy of the runtime still matches.
  if (a.isScript() || b.isScript()) return a.isScript() && b.isScript() && a.Script == b.Script;
  if (a.Publisher != b.Publisher) return false;
  // The publishers are equal here, so one empty publisher means two unsigned apps, and the path
  // decides.
  if (a.Publisher.empty()) return samePath(a.Path, b.Path);
  return equalFold(a.Name, b.Name);
}

bool isPassThrough(std::string_view program) {
  const std::string base = lower(lastElement(program));
  std::string_view name = base;
  std::string_view ext = extensionOf(name);
  static constexpr std::array<std::string_view, 6> dropped = {".js", ".py", ".cjs", ".cmd", ".exe", ".mjs"};
  // One extension at most is dropped: "npx-cli.js" becomes "npx-cli" and matches, while
  // "python3.12" keeps its ".12".
  if (std::find(dropped.begin(), dropped.end(), ext) != dropped.end()) name.remove_suffix(ext.size());
  return std::find(passThrough.begin(), passThrough.end(), name) != passThrough.end();
}

std::string scriptRuntime(std::string_view program) {
  std::string base = lower(lastElement(program));
  if (endsWith(base, ".exe")) base.resize(base.size() - 4);
  for (const auto& [prog, runtime] : runtimes) {
    if (prog == base) return std::string(runtime);
  }
  if (startsWith(base, "python3.") || startsWith(base, "pypy3.")) return "Python";
  return {};
}

// Goes through the words from left to right and stops at the first that settles the matter. With
// Node.js and the words "-r", "hook.js", "server.js", the first is a value option, the second is
// skipped as its value, and "server.js" is returned.
std::string scriptOf(std::string_view program, const std::vector<std::string>& words) {
  std::string runtime = scriptRuntime(program);
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    bool hasNext = i + 1 < words.size();
    // Checked before the script test at the end of the loop: Deno's "eval" has no dash and would
    // otherwise be returned as the script.
    if (inFlags(evalFlags, runtime, w)) return {};
    // A leading "run" is a subcommand; further on, the same word could be the script's own name.
    if ((runtime == "Deno" || runtime == "Bun") && i == 0 && w == "run") continue;
    // Written like a module so that the walk strips "-m " and finds "bunx" among the pass-through
    // names.
    if (runtime == "Bun" && i == 0 && w == "x") return "-m bunx";
    if (runtime == "Python") {
      if (w == "-m" && hasNext) return "-m " + words[i + 1];
      // The joined form: "-mpipx" gives "-m pipx". A bare "-m" at the end is excluded, or it would
      // give a module without a name.
      if (w != "-m" && startsWith(w, "-m")) return "-m " + w.substr(2);
    }
    if (runtime == "Java" && (w == "-jar" || w == "-m" || w == "--module") && hasNext) return words[i + 1];
    if (inFlags(valueFlags, runtime, w)) {
      i++;
      continue;
    }
    if (w.empty() || w[0] != '-') return w;
  }
  return {};
}

// For "/opt/node_modules/@scope/server/dist/index.js" and no client name the result is
// "@scope/server"; without the node_modules folder it would be "index.js".
std::string scriptName(std::string_view clientName, std::string_view script, std::string_view runtime) {
  std::string_view client = trimSpace(clientName);
  if (!client.empty()) return std::string(client);
  if (startsWith(script, "-m ")) return std::string(script.substr(3));
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= script.size()) {
    size_t cut = script.find_first_of("/\\", start);
    if (cut == std::string_view::npos) cut = script.size();
    if (cut > start) parts.push_back(script.substr(start, cut - start));
    start = cut + 1;
  }
  // The innermost package folder names the script; the last part itself is never a package.
  for (size_t i = parts.size() >= 2 ? parts.size() - 1 : 0; i-- > 0;) {
    // The loop begins at the last part but one, so parts[i + 1] exists; the part after a scope
    // needs its own check.
    if (!equalFold(parts[i], "node_modules")) continue;
    std::string_view pkg = parts[i + 1];
    if (startsWith(pkg, "@") && i + 2 < parts.size()) return std::string(pkg) + "/" + std::string(parts[i + 2]);
    return std::string(pkg);
  }
  if (!parts.empty()) return std::string(parts.back());
  return "A " + std::string(runtime) + " script";
}

std::string appName(std::string_view path, std::string_view clientName) {
  std::string base = lastElement(path);
  base.resize(base.size() - extensionOf(base).size());
  if (endsWith(base, ".app")) base.resize(base.size() - 4);
  // An empty base would be found in any client name, so it is ruled out first. With "/usr/bin/foo"
  // and the client "Foo Desktop" the file's own spelling "foo" is returned.
  if (!base.empty() && lower(clientName).find(lower(base)) != std::string::npos) return base;
  std::string display = displayNameOf(path);
  if (!display.empty()) return display;
  return base;
}

std::string appBundle(std::string_view path) {
  std::string folder = dirName(path);
  while (folder != "/" && folder != ".") {
    if (endsWith(folder, ".app")) return folder;
    std::string up = dirName(folder);
    if (up == folder) break;
    folder = std::move(up);
  }
  return {};
}

std::string displayNameOf(std::string_view path) {
  std::string bundle = appBundle(path);
  if (bundle.empty()) return {};
  std::string name = lastElement(bundle);
  if (endsWith(name, ".app")) name.resize(name.size() - 4);
  return name;
}

bool isRuntimeMaker(std::string_view publisher) {
  std::string p = lower(publisher);
  return std::any_of(runtimeMakers.begin(), runtimeMakers.end(),
                     [&](std::string_view maker) { return p.find(maker) != std::string::npos; });
}

// A path is not within itself, and the slash added for the final test keeps "/a/bc" out of "/a/b".
bool within(std::string_view path, std::string_view folder) {
  std::string p = cleanPath(path);
  std::string f = cleanPath(folder);
  bool pAbs = startsWith(p, "/");
  if (pAbs != startsWith(f, "/")) return false;  // no relative path between them
  if (p == f) return false;
  if (f == "/") return true;
  if (f == ".") return p != ".." && !startsWith(p, "../");
  // A folder that climbs out (".." parts) is only comparable with paths that climb as far.
  return startsWith(p, f + "/");
}

std::pair<std::string, std::string> bundledApp(std::string_view program, std::string_view script,
                                               const publisherLookup& lookup) {
  // The script is looked at first: it costs nothing, while a lookup starts programs.
  if (script.empty() || script[0] != '/') return {};
  std::string publisher = lookup ? lookup(program) : std::string();
  // A runtime signed by its own maker says nothing about the app around it, so it stays a plain
  // runtime.
  if (publisher.empty() || isRuntimeMaker(publisher)) return {};
  std::string folder = dirName(program);
  // For "/Applications/X.app/Contents/MacOS/node" the folders tried are MacOS, Contents and then
  // X.app, the third of at most six. A nested bundle that does not hold the script is passed over
  // in favour of an outer one that does.
  for (int examined = 0; examined < 6; examined++) {
    std::string parent = dirName(folder);
    if (parent == folder) return {};
    if (within(script, folder) && endsWith(lower(folder), ".app")) return {folder, publisher};
    folder = std::move(parent);
  }
  return {};
}

// Take a desktop app that starts node with npx-cli.js, which starts sh, which starts this process:
// sh is passed over by its name, node because its script is a package runner, and the app is the
// answer.
agentInfo walkProcessChain(std::string_view clientName, int startPid, const processReaders& readers) {
  int pid = startPid;
  std::string fallback;
  for (int examined = 0; examined < 8 && pid > 1; examined++) {
    int parent = 0;
    std::string program;
    if (readers.info(pid, parent, program) || program.empty()) break;
    // Remembers the nearest readable program, so that a chain made of wrappers alone still names
    // something.
    if (fallback.empty()) fallback = program;
    if (isPassThrough(program)) {
      pid = parent;
      continue;
    }
    fallback = program;
    std::string runtime = scriptRuntime(program);
    if (runtime.empty()) break;  // the program itself is the caller

    std::vector<std::string> words;
    std::string script;
    bool read = false;
    // A command line that cannot be read, or that holds just the program, leaves the script empty
    // without ending the walk's work on this process.
    if (readers.args && !readers.args(pid, words) && words.size() > 1) {
      script = scriptOf(program, std::vector<std::string>(words.begin() + 1, words.end()));
      read = true;
    }
    if (!script.empty()) {
      std::string_view named = script;
      if (startsWith(named, "-m ")) named.remove_prefix(3);
      if (isPassThrough(named)) {  // a package runner written in the runtime's language
        pid = parent;
        continue;
      }
    }
    auto [app, publisher] = bundledApp(program, script, readers.publisher);
    if (!app.empty()) {
      agentInfo found;
      found.Path = app;
      found.Name = appName(app, clientName);
      found.Publisher = publisher;
      return found;
    }
    if (script.empty()) {
      // Script must not stay empty: the identity would then count as an app and be compared by the
      // runtime's path.
      script = program + " (" + (read ? "code given on its command line" : "a script tovra could not identify") + ")";
    }
    agentInfo found;
    found.Path = program;
    found.Name = scriptName(clientName, script, runtime);
    found.Script = script;
    found.Runtime = runtime;
    return found;
  }
  agentInfo found;
  // The first process gave no program, or the start pid was already 1 or less.
  if (fallback.empty()) {
    found.Name = std::string(unknownProgram);
    return found;
  }
  found.Path = fallback;
  found.Name = appName(fallback, clientName);
  found.Publisher = readers.publisher ? readers.publisher(fallback) : std::string();
  return found;
}

agentInfo identify(std::string_view clientName) {
  return walkProcessChain(clientName, static_cast<int>(::getppid()), processReaders{});
}

}  // namespace tovra
