/*
 * Rebuilds the environment in which an AI app would start the router, starts it there and holds
 * the opening exchange of MCP over its standard streams. launchFor settles the environment first
 * and looks for the program last, because the lookup depends on the resulting PATH. probe runs
 * that launch and drives a conversation, which waits on standard output and standard error
 * together so that neither pipe fills up and blocks the program. Once started, the program is
 * killed and waited for before probe returns, whatever came of the exchange.
 */
#include "setup/doctor_probe.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/format.h"
#include "base/text.h"
#include "json/json.h"
#include "os/fd_write.h"
#include "os/files.h"
#include "os/home.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/programs.h"
#include "setup/codex_toml.h"

// POSIX leaves this declaration to the program. Inside launchFor the parameter of the same name
// hides it.
extern char** environ;

namespace tovra {

namespace {

// Apps that are opened from the Finder on macOS; the servers they start get its search path.
bool finderApp(std::string_view id) {
  // Ids are compared whole with the client row's id. An app that is not listed keeps doctor's own
  // PATH in launchFor.
  for (std::string_view app : {"claude-desktop", "cursor", "windsurf", "devin", "vscode", "cline", "roo", "lmstudio",
                               "zed", "junie"}) {
    if (id == app) return true;
  }
  return false;
}

// The value of a variable in an environment list, and whether it is there; the last entry counts.
bool lookUp(const std::vector<std::string>& env, std::string_view name, std::string& value) {
  bool found = false;
  for (const std::string& e : env) {
    // The '=' must follow the name directly, so "PATHEXT=x" is not taken for PATH, while "PATH="
    // is found with an empty value.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      value = e.substr(name.size() + 1);
      found = true;
    }
  }
  return found;
}

// Removes duplicates too, so that set leaves exactly one entry for a name.
void unset(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) {
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  });
}

// Replaces the variable or adds it; an entry without a name before its '=' is ignored.
void set(std::vector<std::string>& env, const std::string& entry) {
  size_t eq = entry.find('=');
  if (eq == std::string::npos || eq == 0) return;
  unset(env, std::string_view(entry).substr(0, eq));
  env.push_back(entry);
}

// The variables the router reads when it serves an app (its folder, the engine's folder and
// programs, and what a consent dialog needs on this system).
std::vector<std::string> serverVariables() {
  std::vector<std::string> names = {"TOVRA_MCP_HOME", "TOVRA_SIDECAR_HOME", "TOVRA_ENGINE_JAVA", "TOVRA_ENGINE_JAR"};
  for (const std::string& v : here(codexDialogVariables())) names.push_back(v);
  return names;
}

// The program's two output streams and its input, read and written until an answer comes.
class conversation {
 public:
  // Takes the pipe ends over from the process object, so closing them is up to this class.
  explicit conversation(childProcess& p) : in_(p.takeStdin()), out_(p.takeStdout()), err_(p.takeStderr()) {}

  // A newline ends each message, as MCP's stdio transport requires; await splits the answers the
  // same way.
  bool send(std::string line) {
    line += '\n';
    return in_ && writeFull(in_.get(), line) == 0;
  }
  void closeInput() { in_.reset(); }

  enum class outcome { answered, ended, late };
  // Reads until the answer to the request with this id; other messages are passed over.
  outcome await(std::string_view id, steadyClock::time_point deadline, json::Value& answer) {
    for (;;) {
      // Uses up the complete lines already buffered before waiting for more. A partial line stays
      // in the buffer, as do lines behind the answer, for the next await.
      for (size_t nl; (nl = outBuf_.find('\n')) != std::string::npos;) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        json::Value v;
        // Lines that are not JSON objects, such as stray log output, are skipped.
        if (json::parse(line, v) || !v.isObject()) continue;
        const json::Value* got = v.get("id");
        // The id is compared in its raw JSON form, which is why probe passes it as text.
        if (got && got->raw() == id) {
          answer = std::move(v);
          return outcome::answered;
        }
      }
      // Checked after the buffer, so an answer written just before the program ended is still
      // found.
      if (!out_) return outcome::ended;
      if (!pump(deadline)) return outcome::late;
    }
  }

  // Reads until both streams end or the deadline passes.
  void drain(steadyClock::time_point deadline) {
    while ((out_ || err_) && pump(deadline)) {
    }
  }

  // The last few lines of standard error that are not blank, each cut to a readable length.
  std::vector<std::string> stderrTail() const {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < errBuf_.size()) {
      size_t nl = errBuf_.find('\n', start);
      if (nl == std::string::npos) nl = errBuf_.size();
      std::string_view line = trimSpace(std::string_view(errBuf_).substr(start, nl - start));
      // Cuts at 300 bytes, after the surrounding blanks are gone.
      if (!line.empty()) lines.emplace_back(line.substr(0, 300));
      start = nl + 1;
    }
    // With 8 lines the first 3 are dropped and the last 5 stay.
    if (lines.size() > tailLines) lines.erase(lines.begin(), lines.end() - tailLines);
    return lines;
  }

 private:
  static constexpr size_t tailLines = 5;
  static constexpr size_t keptErr = 16384;

  // One wait for output; false when the deadline passed first.
  bool pump(steadyClock::time_point deadline) {
    // Only open streams get a slot, and `which` maps a slot back to its stream: once standard
    // output has ended, slot 0 is standard error.
    pollfd fds[2];
    ownedFd* which[2];
    nfds_t n = 0;
    for (ownedFd* fd : {&out_, &err_}) {
      if (!*fd) continue;
      fds[n] = {fd->get(), POLLIN, 0};
      which[n++] = fd;
    }
    if (n == 0) return true;
    // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyClock::now()).count();
    if (left <= 0) return false;
    // poll takes its timeout as an int, so a longer wait is capped and the caller's loop goes
    // round again.
    int ready = ::poll(fds, n, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    // A signal is no failure: the call returns true below, and the next round works out the time
    // left anew. A poll that timed out does the same and then finds the deadline passed.
    if (ready < 0 && errno != EINTR) return false;
    char buf[65536];
    for (nfds_t i = 0; i < n && ready > 0; i++) {
      // A hang-up sets revents as well, and the read then returns the 0 that marks the stream as
      // ended.
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        if (got == 0 || (errno != EINTR && errno != EAGAIN)) which[i]->reset();
        continue;
      }
      std::string& into = which[i] == &out_ ? outBuf_ : errBuf_;
      into.append(buf, static_cast<size_t>(got));
      // Trimming waits until the buffer passes 32768 bytes and then keeps the last 16384, so a
      // chatty program does not cause a move on each read.
      if (which[i] == &err_ && errBuf_.size() > 2 * keptErr) errBuf_.erase(0, errBuf_.size() - keptErr);
    }
    return true;
  }

  // An empty descriptor means that the stream is closed; await, drain and pump all go by that.
  ownedFd in_, out_, err_;
  std::string outBuf_, errBuf_;
};

// Returns an empty string when there is no error. An error without a message is given as its JSON,
// so {"code":-1} still yields some text.
std::string errorMessage(const json::Value& answer) {
  const json::Value* err = answer.get("error");
  if (!err) return {};
  std::string message;
  if (err->isObject()) json::Fields(*err).str("message", message);
  return message.empty() ? err->raw() : message;
}

}  // namespace

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) env.emplace_back(*e);
  return env;
}

// The order matters: the app's base environment, then the entry's own variables, then the removal
// of the log variable, and last the comparison and the program lookup, which read the finished
// list.
appLaunch launchFor(const agentClient& row, const serverEntry& entry, const std::vector<std::string>& environ) {
  appLaunch l;
  l.command = entry.Command;
  l.args = entry.Args;
  l.dir = entry.Cwd;
  if (row.id == "codex") {
    // Codex hands a server only these of its own variables, and those its entry names.
    std::vector<std::string> pass = {"HOME", "LANG", "PATH"};
    pass.insert(pass.end(), entry.EnvVars.begin(), entry.EnvVars.end());
    for (const std::string& name : pass) {
      // A variable that doctor lacks is left out instead of being set to an empty value.
      if (std::string value; lookUp(environ, name, value)) set(l.env, name + "=" + value);
    }
    l.how = "with HOME, LANG and PATH only, and the variables its env_vars names";
  } else {
    l.env = environ;
#ifdef __APPLE__
    if (finderApp(row.id)) {
      set(l.env, std::string("PATH=") + finderPath);
      l.how = std::string("with the Finder's search path ") + finderPath;
    }
#else
    (void)finderApp;
#endif
  }
  // Applied over the base, so an entry's own PATH wins over the Finder's and also steers the
  // lookup below.
  for (const std::string& e : entry.Env) set(l.env, e);
  unset(l.env, "TOVRA_MCP_LOG");

  for (const std::string& name : serverVariables()) {
    std::string here, there;
    // A variable counts as filtered when it has a value here and no entry at all there; one that
    // the entry sets to an empty value does not count.
    if (lookUp(environ, name, here) && !here.empty() && !lookUp(l.env, name, there)) l.filtered.push_back(name);
  }

  std::string search;
  if (!lookUp(l.env, "PATH", search)) search = "/usr/bin:/bin";
  std::string command = l.command;
  // A relative path is taken from the entry's folder: "bin/x" with the folder "/opt/t" becomes
  // "/opt/t/bin/x". A bare name is left for the PATH search.
  if (command.find('/') != std::string::npos && command[0] != '/' && !l.dir.empty()) command = joinPath(l.dir, command);
  if (Error err = lookPathIn(command, search, l.program)) {
    l.program.clear();
    l.lookup = err;
    // A bare name is missing when the search path does not hold it, a path when no file exists
    // there. Otherwise a file was found that cannot be run.
    l.missing = command.find('/') == std::string::npos ? err.is(errNotInPath()) : !exists(command);
  }
  return l;
}

probeResult probe(const appLaunch& launch, steadyClock::duration limit) {
  probeResult r;
  processSetup setup;
  setup.program = launch.program;
  setup.args = launch.args;
  setup.env = launch.env;
  setup.replaceEnv = true;
  setup.dir = launch.dir;
  setup.stdinMode = streamMode::pipe;
  setup.stdoutMode = streamMode::pipe;
  setup.stderrMode = streamMode::pipe;
  // A group of its own, so that whatever it started goes with it at the end.
  setup.detached = true;

  const steadyClock::time_point start = steadyClock::now();
  // One deadline covers the start and both answers: of 10 s, an initialize that takes 7 s leaves 3
  // s for tools/list.
  const steadyClock::time_point deadline = start + limit;
  childProcess p;
  if (Error err = startProcess(setup, p)) {
    r.failure = format("it could not be started: %v", err);
    return r;
  }
  conversation talk(p);
  const std::string limitText = format("%d s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  bool ended = false;

  // Waits for one answer and returns true only if it came without an error; otherwise r.failure is
  // set and the exchange stops.
  auto ask = [&](std::string_view method, std::string_view id, json::Value& answer) {
    conversation::outcome o = talk.await(id, deadline, answer);
    if (o == conversation::outcome::answered) {
      if (std::string message = errorMessage(answer); !message.empty()) {
        r.failure = format("it answered %s with an error: %s", method, message);
        return false;
      }
      return true;
    }
    // Remembered because the exit status is known only after the wait at the end, where it is
    // added to the failure text.
    ended = o == conversation::outcome::ended;
    r.failure = ended ? format("it ended before it answered %s", method)
                      : format("it did not answer %s within %s", method, limitText);
    return false;
  };

  json::Value answer;
  talk.send(format(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                   R"("capabilities":{},"clientInfo":{"name":"tovra-mcp doctor","version":"%s"}}})",
                   routerVersion));
  if (ask("initialize", "1", answer)) {
    // A missing serverInfo only leaves the name and version empty; the exchange goes on.
    if (const json::Value* result = answer.get("result"); result && result->isObject()) {
      if (const json::Value* info = result->get("serverInfo"); info && info->isObject()) {
        json::Fields(*info).str("name", r.serverName).str("version", r.serverVersion);
      }
    }
    // MCP expects this notification between the answer to initialize and further requests. It has
    // no id, so nothing is awaited.
    talk.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    talk.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
    if (ask("tools/list", "2", answer)) {
      r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(steadyClock::now() - start).count();
      const json::Value* result = answer.get("result");
      const json::Value* tools = result && result->isObject() ? result->get("tools") : nullptr;
      if (tools && tools->isArray()) {
        r.answered = true;
        r.tools = static_cast<int64_t>(tools->items().size());
      } else {
        r.failure = "its answer to tools/list holds no list of tools";
      }
    }
  }

  // The end of its input is how an app lets it go; a moment later it is stopped, whatever it does.
  talk.closeInput();
  // Reading on for up to a second also gathers the last standard error lines, which stderrTail
  // needs.
  talk.drain(steadyClock::now() + std::chrono::seconds(1));
  (void)p.kill();
  // Comes after the kill, so that it does not wait on a program that ignores the end of its input.
  exitStatus status = p.wait();
  if (ended) r.failure += " (" + status.text() + ")";
  if (!r.answered) r.stderrTail = talk.stderrTail();
  return r;
}

}  // namespace tovra
