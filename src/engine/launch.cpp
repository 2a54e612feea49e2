#include "engine/launch.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/number.h"
#include "base/text.h"
#include "engine/sidecar_conn.h"
#include "json/json.h"
#include "os/files.h"
#include "os/glob.h"
#include "os/home.h"
#include "os/paths.h"
#include "os/programs.h"
#include "os/thread.h"

namespace tovra {

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A path as a glob pattern that matches exactly that path.
std::string globQuote(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string toolsFolder() { return joinPath(tovraHome(), "tools"); }

struct verdict {
  std::string pipe;
  Error err;
};

// The last line the engine service wrote before its verdict, kept for the log line of a start
// that fails, also one that fails by time while the output is still being read.
struct outputTail {
  std::mutex mu;
  std::string text;
};

// Reads the engine service's output for the whole life of the process; reports one verdict.
void readOutput(ownedFd out, std::shared_ptr<oneSlot<verdict>> slot, std::shared_ptr<outputTail> last,
                startLimits limits) {
  lineReader lines(out.get(), maxOutputLine);
  statusReader status;
  bool reported = false;
  std::string line;
  while (lines.next(line)) {
    if (reported) continue;  // after the verdict every line is dropped
    switch (status.line(line)) {
      case statusReader::outcome::none: {
        std::lock_guard<std::mutex> guard(last->mu);
        last->text = status.last();
        break;
      }
      case statusReader::outcome::ready:
        slot->put(verdict{status.pipe(), {}});
        reported = true;
        break;
      case statusReader::outcome::refused:
        slot->put(verdict{{}, status.error()});
        reported = true;
        break;
      case statusReader::outcome::running: {
        verdict v;
        v.err = awaitDescriptor(limits.otherReady, v.pipe);
        slot->put(std::move(v));
        reported = true;
        break;
      }
    }
  }
  if (!reported) slot->put(verdict{{}, status.endedEarly()});
  // An over-long line ends the reading of lines, but the pipe is still emptied until the end,
  // so that the engine service never blocks on a full pipe.
  char buf[4096];
  while (::read(out.get(), buf, sizeof buf) > 0) {
  }
}

// The installed engine's Java runtime and jar, by the rules of `installedEngine`, with where each
// came from; the descriptor is not read here.
void searchTools(engineSearch& s) {
  s.tools = toolsFolder();
  const std::string quoted = globQuote(s.tools);

  s.java = envValue("TOVRA_ENGINE_JAVA");
  if (!s.java.empty()) {
    s.javaFrom = "TOVRA_ENGINE_JAVA";
  } else if (std::vector<std::string> found = glob(joinPath(quoted, "jre", "*", "bin", "java")); !found.empty()) {
    s.java = found.back();
    s.javaFrom = "the tools folder";
  } else if (std::string onPath; !lookPath("java", onPath)) {
    s.java = onPath;
    s.javaFrom = "the search path";
  }

  std::string current;
  if (!readFile(joinPath(s.tools, "core", "current"), current)) {
    std::string_view rest = trimSpace(current);
    size_t end = 0;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\n' && rest[end] != '\r' &&
           rest[end] != '\v' && rest[end] != '\f') {
      end++;
    }
    s.version = std::string(rest.substr(0, end));
  }

  s.jar = envValue("TOVRA_ENGINE_JAR");
  if (!s.jar.empty()) {
    s.jarFrom = "TOVRA_ENGINE_JAR";
  } else if (!s.version.empty()) {
    std::vector<std::string> found = glob(joinPath(quoted, "core", globQuote(s.version), "*.jar"));
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      if (it->find("-javadoc") == std::string::npos && it->find("-sources") == std::string::npos) {
        s.jar = *it;
        s.jarFrom = "the tools folder";
        break;
      }
    }
  }
}

// The log line of a start that failed: the command that was run, how it ended and the last line
// it wrote, which together usually say what to fix.
void logStartFailure(const Error& err, const std::string& java, const std::vector<std::string>& args,
                     const std::string& ended, const std::string& last) {
  logf("engine service start failed (%v): %s %s; %s; last output line %q", err, java, joinWords(args), ended, last);
}

}  // namespace

std::string sidecarHome() {
  std::string env = envValue("TOVRA_SIDECAR_HOME");
  if (!env.empty()) return env;
  return joinPath(tovraHome(), "sidecar");
}

Error descriptorPipe(std::string& pipe) {
  pipe.clear();
  std::string text;
  if (Error err = readFile(joinPath(sidecarHome(), "sidecar.json"), text)) return err;
  // Only "pipe" is wanted: the descriptor is read where its members lie, without values.
  std::string_view literal;
  std::string p;
  if (!json::pickMembers(text, {{"pipe", &literal}}) || literal.empty() || json::unquote(literal, p) || p.empty()) {
    return Error("unreadable descriptor");
  }
  pipe = std::move(p);
  return {};
}

Error installedEngine(std::string& java, std::string& jar) {
  engineSearch s;
  searchTools(s);
  java.clear();
  jar.clear();
  if (s.java.empty() || s.jar.empty()) {
    return Error(format(
        "tovra's engine is not installed on this machine (looked in %s). Install tovra Vozudazo or the modeller, "
        "or open one once to finish setting up",
        s.tools));
  }
  java = std::move(s.java);
  jar = std::move(s.jar);
  return {};
}

namespace {

// The search's first step: whether the descriptor names a socket.
engineSearch searchDescriptor() {
  engineSearch s;
  s.descriptor = joinPath(sidecarHome(), "sidecar.json");
  std::string pipe;
  s.descriptorErr = descriptorPipe(pipe);
  return s;
}

}  // namespace

engineSearch searchEngine() {
  engineSearch s = searchDescriptor();
  searchTools(s);
  return s;
}

bool engineInstalled() {
  std::string pipe, java, jar;
  if (!descriptorPipe(pipe)) return true;
  return !installedEngine(java, jar);
}

std::string engineSearch::where() const {
  std::string d = descriptorErr.notExist() ? format("no descriptor at %s", descriptor)
                                           : format("descriptor %s not usable (%v)", descriptor, descriptorErr);
  std::string j = !java.empty() ? format("Java runtime %s (from %s)", java, javaFrom)
                                : format("no Java runtime (TOVRA_ENGINE_JAVA is not set, nothing matches %s, no java "
                                         "on the search path)",
                                         joinPath(tools, "jre", "*", "bin", "java"));
  std::string e;
  if (!jar.empty()) {
    e = format("engine jar %s (from %s)", jar, jarFrom);
  } else if (version.empty()) {
    e = format("no engine jar (TOVRA_ENGINE_JAR is not set, and %s names no version)",
               joinPath(tools, "core", "current"));
  } else {
    e = format("no engine jar (TOVRA_ENGINE_JAR is not set, and %s holds no jar but sources or javadoc)",
               joinPath(tools, "core", version));
  }
  return format("engine not installed: %s; %s; %s", d, j, e);
}

bool logEngineSearch() {
  // With a descriptor that names a socket the engine counts as installed whatever the tools
  // folder holds, so a start with an engine running looks no further.
  engineSearch s = searchDescriptor();
  if (!s.descriptorErr) return true;
  searchTools(s);
  if (s.installed()) return true;
  logf("%s", s.where());
  return false;
}

std::optional<startConfig> parseStartConfig(std::string_view text) {
  json::Value v;
  if (json::parse(text, v) || !v.isObject()) return std::nullopt;
  startConfig c;
  json::Fields f(v);
  f.i64("heapGb", c.HeapGb).strList("jvmOptions", c.JvmOptions).i64("threads", c.Threads);
  f.strList("engineOptions", c.EngineOptions).str("priority", c.Priority);
  if (!f.ok() || c.HeapGb <= 0 || c.Threads < 0) return std::nullopt;
  return c;
}

std::optional<startConfig> readStartConfig() {
  std::string text;
  if (readFile(joinPath(sidecarHome(), "start.json"), text)) return std::nullopt;
  return parseStartConfig(text);
}

sidecarCommand sidecarArgs(std::string_view jar, const std::optional<startConfig>& config) {
  sidecarCommand cmd;
  auto& a = cmd.args;
  a.push_back("--enable-native-access=ALL-UNNAMED");
  if (config) {
    a.push_back(format("-Xmx%dg", config->HeapGb));
    a.insert(a.end(), config->JvmOptions.begin(), config->JvmOptions.end());
  }
  a.push_back("-Dstdout.encoding=UTF-8");
  a.push_back("-Dstderr.encoding=UTF-8");
  a.push_back("-cp");
  a.push_back(std::string(jar));
  a.push_back(std::string(sidecarMainClass));
  a.push_back("--home");
  a.push_back(sidecarHome());
  if (signedBuild()) a.push_back("--require-signed");
  if (config) {
    a.insert(a.end(), config->EngineOptions.begin(), config->EngineOptions.end());
    if (config->Threads > 0) cmd.env.push_back(format("TOVRA_ENGINE_THREADS=%d", config->Threads));
  }
  return cmd;
}

bool signedBuild(std::string_view version) {
  if (version.empty() || version.find('-') != std::string_view::npos) return false;
  int parts = 0;
  for (;;) {
    size_t dot = version.find('.');
    std::string_view part = version.substr(0, dot);
    int64_t n;
    if (!parseInt64(part, n) || n < 0) return false;
    parts++;
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts == 3;
}

bool signedBuild() { return signedBuild(routerVersion); }

statusReader::outcome statusReader::line(std::string_view text) {
  if (text.substr(0, statusPrefix.size()) != statusPrefix) {
    if (!trimSpace(text).empty()) last_ = std::string(text);
    return outcome::none;
  }
  // Members are read one by one; whatever does not decode stays empty.
  std::string state, pipe, reason;
  json::Value v;
  if (!json::parse(text, v) && v.isObject()) {
    if (const json::Value* m = v.get("_sidecar"); m && m->isString()) state = m->str();
    if (const json::Value* m = v.get("pipe"); m && m->isString()) pipe = m->str();
    if (const json::Value* m = v.get("reason"); m && m->isString()) reason = m->str();
  }
  if (state == "ready") {
    pipe_ = std::move(pipe);
    return outcome::ready;
  }
  if (state == "running") return outcome::running;
  err_ = Error("the engine service refused to start: " + reason);
  return outcome::refused;
}

Error statusReader::endedEarly() const {
  return Error(format("the engine service stopped before it was ready: %s", last_));
}

void lowerPriority(pid_t pid) {
  if (Error err = setNice(pid, 10)) logf("could not lower the engine service's priority: %v", err);
}

processSetup& detached(processSetup& spec) {
  spec.detached = true;
  return spec;
}

Error startSidecar(std::string& pipe, const startLimits& limits) {
  pipe.clear();
  std::string java, jar;
  if (Error err = installedEngine(java, jar)) return err;
  std::optional<startConfig> config = readStartConfig();
  sidecarCommand cmd = sidecarArgs(jar, config);
  bool lower = !(config && config->Priority == "normal");
  logf("starting the engine service: %s %s", java, joinWords(cmd.args));

  processSetup spec;
  spec.program = java;
  spec.args = cmd.args;
  spec.env = cmd.env;
  spec.stdinMode = streamMode::null;
  spec.stdoutMode = streamMode::pipe;
  spec.stderrMode = streamMode::null;
  detached(spec);

  steadyClock::time_point start = steadyClock::now();
  auto proc = std::make_shared<childProcess>();
  if (Error err = startProcess(spec, *proc)) {
    logStartFailure(err, java, cmd.args, "not started", "");
    return err;
  }
  if (lower) lowerPriority(proc->pid());

  auto slot = std::make_shared<oneSlot<verdict>>();
  auto ended = std::make_shared<oneSlot<exitStatus>>();
  auto last = std::make_shared<outputTail>();
  ownedFd out = proc->takeStdout();
  // The output is read, and the process reaped whenever it ends, on threads of their own. With no
  // thread to read it, the start cannot be watched: the process goes again.
  auto reader = std::make_shared<ownedFd>(std::move(out));
  if (Error err = startDetachedThread([reader, slot, last, limits] {
        nameThisThread("engine output");
        readOutput(std::move(*reader), slot, last, limits);
      })) {
    (void)proc->kill();
    (void)proc->wait();
    logStartFailure(err, java, cmd.args, "not watched", "");
    return err;
  }
  if (Error err = startDetachedThread([proc, ended] {
        nameThisThread("engine reaper");
        ended->put(proc->wait());
      })) {
    logf("the engine service (pid %d) will not be reaped: %v", proc->pid(), err);
  }

  cancelPair deadline = withDeadline(limits.ready);
  verdict v;
  Error waited = slot->wait(deadline.token, v);
  deadline.cancel();
  if (waited) v.err = Error("the engine service did not start in time");
  if (v.err) {
    // A process that gave up usually ends at once; one that is late is still running.
    std::optional<exitStatus> status = ended->tryTake();
    if (!status && !waited) {
      cancelPair grace = withDeadline(limits.ended);
      exitStatus st;
      if (!ended->wait(grace.token, st)) status = st;
      grace.cancel();
    }
    std::lock_guard<std::mutex> guard(last->mu);
    logStartFailure(v.err, java, cmd.args, status ? status->text() : "still running", last->text);
    return v.err;
  }
  logf("engine service ready in %d ms", msSince(start));
  pipe = std::move(v.pipe);
  return {};
}

Error awaitDescriptor(steadyClock::duration span, std::string& pipe) {
  pipe.clear();
  steadyClock::time_point end = steadyClock::now() + span;
  for (;;) {
    std::string p;
    std::shared_ptr<byteStream> probe;
    if (!descriptorPipe(p) && !dialPipe(p, std::chrono::milliseconds(500), probe)) {
      probe->close();
      pipe = std::move(p);
      return {};
    }
    steadyClock::time_point now = steadyClock::now();
    if (now >= end) return Error("the engine service another program started did not become ready");
    std::this_thread::sleep_for(std::min<steadyClock::duration>(std::chrono::milliseconds(250), end - now));
  }
}

Error findOrStartSidecar(std::shared_ptr<byteStream>& out) {
  out.reset();
  std::string pipe;
  if (!descriptorPipe(pipe) && !dialPipe(pipe, std::chrono::seconds(2), out)) return {};
  if (Error err = startSidecar(pipe)) return err;
  return dialPipe(pipe, std::chrono::seconds(5), out);
}

}  // namespace tovra
