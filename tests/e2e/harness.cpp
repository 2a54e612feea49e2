#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tovra::e2e {

namespace {

// A text as a single-quoted shell word.
std::string shellWord(const std::string& s) {
  // Inside single quotes the shell takes every character literally except the quote itself, so a
  // quote closes the word, adds an escaped quote and opens the word again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

startSignal::startSignal(std::string path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_);
  // The reader has to be opened before the writer below: a nonblocking open for writing fails
  // while a pipe has no reader. O_CLOEXEC keeps both ends out of the programs the test starts.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("open " + path_);
  // A writer of our own keeps the pipe from reading as ended between the stand-ins' writes.
  if (::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) < 0) throw std::runtime_error("open " + path_);
}

startSignal::~startSignal() {
  // The process's own writer end goes with the process; the reader is closed here.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> startSignal::next(std::chrono::milliseconds limit) {
  // The deadline is fixed once, so interrupted waits and partial lines do not extend the limit.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // One read can bring several lines. With "12\n34\n" in the buffer this call returns "12" and
    // leaves "34\n", which the next call returns without touching the pipe.
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t r = ::read(fd_, chunk, sizeof chunk);
    if (r > 0) buf_.append(chunk, static_cast<size_t>(r));
  }
}

harness::harness() {
  dir.write("engine.jar", "not a jar: the engine double takes the Java runtime's arguments and ignores it");
  engineSettings();
}

void harness::engineSettings(const std::string& members) {
  json::Value v = parsed(members);
  v.set("record", true);
  dir.write("sidecar/dev-engine.json", json::encode(v));
}

void harness::control(const std::string& members) {
  // The engine reads its control file again before each request and while it waits for an app.
  std::string path = dir.at("sidecar/control.json");
  json::Value merged = json::Value::object();
  std::ifstream in(path);
  if (in) {
    std::stringstream s;
    s << in.rdbuf();
    merged = parsed(s.str());
  }
  // Only top-level members are taken over one by one; a nested object goes in whole and is not
  // merged with an earlier one.
  json::Value add = parsed(members);
  for (const auto& m : add.members()) merged.set(m.key, m.value);
  // The new text is written beside the control file and renamed over it, which replaces it in one
  // step: an engine reading at that moment sees the old file or the new one, never half of one.
  std::string tmp = path + ".tmp";
  dir.write("sidecar/control.json.tmp", json::encode(merged));
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

void harness::allowThisProgram(std::optional<bool> results) {
  json::Value record = json::Value::map();
  record.set("path", selfPath()).set("name", "test_e2e").set("allowed", true);
  record.set("decidedAt", "2026-01-05T10:20:30Z");
  if (results) record.set("results", *results);
  json::Value agents = json::Value::array();
  agents.push(std::move(record));
  json::Value doc = json::Value::map();
  doc.set("agents", std::move(agents));
  json::Value slot = json::Value::map();
  // The slot's value is a string that itself holds JSON, so the document is encoded here and once
  // more with the whole file. `consentDocument` undoes only the outer layer, and its callers parse
  // the result.
  slot.set("value", json::encode(doc)).set("version", 1);
  json::Value slots = json::Value::map();
  slots.set("tovra.agents", std::move(slot));
  json::Value file = json::Value::map();
  file.set("slots", std::move(slots));
  dir.write("sidecar/shared.json", json::encode(file), 0600);
}

std::string harness::consentDocument() {
  std::string text = dir.read("sidecar/shared.json");
  if (text == "<missing>") return "";
  json::Value v = parsed(text);
  const json::Value* slots = v.get("slots");
  const json::Value* slot = slots ? slots->get("tovra.agents") : nullptr;
  const json::Value* value = slot ? slot->get("value") : nullptr;
  return value && value->isString() ? value->str() : "";
}

void harness::appManifest(const std::string& owner, const std::string& name, const std::string& toolsJSON,
                          const std::vector<std::string>& args, appKind kind) {
  // The first manifest creates the pipe and later ones share it, since mkfifo fails on a path that
  // exists. With several apps, their lines arrive on this one signal.
  if (!launched) launched = std::make_unique<startSignal>(dir.at("launched"));
  // The shell fills in its own process id and arguments: an app started as process 812 with
  // "--port 5" reports "812 --port 5".
  std::string script = "#!/bin/sh\necho \"$$ $*\" > " + shellWord(launched->path()) + "\n";
  if (kind != appKind::exits) script += "while [ -d " + shellWord(dir.path()) + " ]; do sleep 0.1; done\n";
  // Without an execute bit the file is there but cannot be run, so the launch itself fails.
  std::string app = dir.write("apps/" + owner, script, kind == appKind::notExecutable ? 0644 : 0755);
  json::Value launch = json::Value::map();
  launch.set("command", app);
  if (!args.empty()) {
    json::Value list = json::Value::array();
    for (const auto& a : args) list.push(a);
    launch.set("args", std::move(list));
  }
  json::Value o = json::Value::map();
  o.set("id", owner).set("name", name).set("version", "1").set("launch", std::move(launch));
  json::Value m = json::Value::map();
  m.set("format", 1).set("owner", std::move(o)).set("tools", json::Value::raw(toolsJSON));
  dir.write("r/manifests/" + owner + ".json", json::encode(m));
}

std::vector<std::string> harness::unansweredDialog(const startSignal& shown) {
  dir.write("bin/zenity",
            "#!/bin/sh\necho $$ > " + shellWord(shown.path()) + "\nwhile [ -d " + shellWord(dir.path()) +
                " ]; do sleep 0.1; done\n",
            0755);
  const char* path = std::getenv("PATH");
  return {"DISPLAY=:e2e", "PATH=" + dir.at("bin") + ":" + (path ? path : "/usr/bin:/bin")};
}

std::unique_ptr<testing::routerProcess> harness::start(const std::vector<std::string>& env) {
  std::vector<std::string> all = {"HOME=" + dir.at("home"),
                                  "TOVRA_MCP_HOME=",
                                  "TOVRA_MCP_LOG=",
                                  "TOVRA_SIDECAR_HOME=" + engineHome(),
                                  "TOVRA_ENGINE_JAVA=" TOVRA_DEV_ENGINE_BIN,
                                  "TOVRA_ENGINE_JAR=" + dir.at("engine.jar"),
                                  "DISPLAY=",
                                  "WAYLAND_DISPLAY="};
  // The test's entries follow the defaults, so the DISPLAY from `unansweredDialog` comes after the
  // empty one above.
  all.insert(all.end(), env.begin(), env.end());
  return std::make_unique<testing::routerProcess>(std::vector<std::string>{"-home", routerHome()}, all);
}

void harness::initialize(testing::routerProcess& router) {
  json::Value r = router.request(
      "0", "initialize", R"({"protocolVersion":"2025-06-18","clientInfo":{"name":"e2e-host","version":"1.0"}})");
  // A failed assertion leaves only this function: the notification is not sent, and the calling
  // test carries on, marked as failed.
  ASSERT_TRUE(r.get("result")) << json::encode(r);
  router.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

std::vector<json::Value> harness::received(const std::string& method) {
  std::vector<json::Value> out;
  // A record that does not exist yet reads as "<missing>", which has no line break, so the cut
  // below empties it and the result is an empty list.
  std::string text = dir.read("sidecar/requests.jsonl");
  // A line still being written has no line break yet.
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    json::Value v = parsed(line);
    const json::Value* m = v.get("method");
    if (m && m->isString() && m->str() == method) out.push_back(std::move(v));
  }
  return out;
}

bool harness::awaitReceived(const std::string& method, size_t n, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The engine appends each message to its record with a write of its own: every append is a
  // change in its folder, so this waits for the next change and reads only what is new.
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) throw std::runtime_error("inotify_init1");
  // Closes the watch on every way out, including the exceptions below.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeWatch{watch};
  // The watch is set before the first read, so a message appended between a read and the poll
  // still leaves an event to wake it. It is on the folder because the record may not exist yet;
  // the folder does, since the constructor wrote the settings there.
  if (::inotify_add_watch(watch, engineHome().c_str(), IN_MODIFY | IN_CREATE) < 0) {
    throw std::runtime_error("inotify_add_watch " + engineHome());
  }
  const std::string path = engineHome() + "/requests.jsonl";
  // `seen`, `offset` and `rest` carry over between rounds. If 150 bytes arrive and the only line
  // break is the 100th, one message is parsed, 50 bytes wait in `rest`, and the next read starts
  // at offset 150.
  size_t seen = 0;
  off_t offset = 0;
  std::string rest;
  for (;;) {
    if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char chunk[65536];
      ssize_t got;
      while ((got = ::pread(fd, chunk, sizeof chunk, offset)) > 0) {
        rest.append(chunk, static_cast<size_t>(got));
        offset += got;
      }
      ::close(fd);
    }
    for (size_t nl; (nl = rest.find('\n')) != std::string::npos; rest.erase(0, nl + 1)) {
      json::Value v = parsed(rest.substr(0, nl));
      const json::Value* m = v.get("method");
      if (m && m->isString() && m->str() == method) seen++;
    }
    if (seen >= n) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{watch, POLLIN, 0};
    // A poll that times out does not return here: the loop reads the record once more before it
    // gives up.
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    char events[4096];
    // The events' content does not matter, only that something changed. They are drained before
    // the file is read again, so a later change wakes the next poll; the nonblocking read ends the
    // loop once none are left.
    while (::read(watch, events, sizeof events) > 0) {
    }
  }
}

int harness::enginePid() {
  std::string text = dir.read("sidecar/sidecar.json");
  if (text == "<missing>") return 0;
  json::Value descriptor = parsed(text);
  const json::Value* pid = descriptor.get("pid");
  // A caller that signals the engine must rule out 0 first, because kill with 0 reaches the
  // caller's own process group.
  return pid && pid->isNumber() ? static_cast<int>(pid->asInt64().value_or(0)) : 0;
}

std::string harness::selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminating zero, so the string is built from the returned length.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string callLine(const std::string& id, const std::string& name, const std::string& arguments,
                     const std::string& progressToken) {
  // Only the name is quoted here; id, arguments and token go in as raw JSON, so the id 7 and the
  // id "7" give different requests.
  std::string params = "{\"name\":" + json::quoteString(name);
  if (!arguments.empty()) params += ",\"arguments\":" + arguments;
  if (!progressToken.empty()) params += ",\"_meta\":{\"progressToken\":" + progressToken + "}";
  params += "}";
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":)" + params + "}";
}

json::Value replyTo(testing::routerProcess& router, const std::string& id) {
  for (auto it = router.skipped.begin(); it != router.skipped.end(); ++it) {
    const json::Value* got = it->get("id");
    // A message that has a method is a request, not a reply, even when its id matches.
    if (got && got->raw() == id && !it->get("method")) {
      json::Value reply = std::move(*it);
      router.skipped.erase(it);
      return reply;
    }
  }
  return router.readReply(id);
}

std::vector<json::Value> withMethod(const std::vector<json::Value>& messages, const std::string& method) {
  std::vector<json::Value> out;
  // Matches are copied, so the list keeps them, unlike in `replyTo`.
  for (const auto& m : messages) {
    const json::Value* got = m.get("method");
    if (got && got->isString() && got->str() == method) out.push_back(m);
  }
  return out;
}

std::string textOf(const json::Value& reply) {
  const json::Value* result = reply.get("result");
  // Without a result the whole reply becomes the text, so a failed comparison shows what came
  // instead.
  if (!result || !result->get("content")) return "<no result: " + json::encode(reply) + ">";
  return result->get("content")->items().at(0).get("text")->str();
}

bool isError(const json::Value& reply) {
  const json::Value* result = reply.get("result");
  const json::Value* flag = result ? result->get("isError") : nullptr;
  // A reply that carries no result at all also gives false here; `textOf` makes that case visible.
  return flag && flag->isBool() && flag->boolean();
}

size_t threadsOf(int pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return 0;
  size_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and ".."; the main thread has an entry too, so a live process counts at least 1.
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

bool awaitEnd(int pid, std::chrono::milliseconds limit) {
  // A process's descriptor reads as ready once it has ended, after its files were closed.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process is already gone, which counts as ended; any other failure gives false.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n;
  // An interrupted wait starts again with the full limit.
  while ((n = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return n > 0;
}

json::Value parsed(const std::string& text) {
  json::Value v;
  // ADD_FAILURE records the failure without returning, which a fatal assertion could not do in a
  // function that returns a value.
  if (Error err = json::parse(text, v)) ADD_FAILURE() << "not JSON: " << err.text() << ": " << text;
  return v;
}

}  // namespace tovra::e2e
