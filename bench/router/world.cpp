/*
 * Sets up a temporary folder with the files a run needs, starts the engine double on it and then
 * launches the measured programs on request. The constructor does the work in a fixed order:
 * folder, failure hook, files, environment, engine double, and last the socket path read from the
 * double's ready line. The start functions share that environment and log, and hand each child to
 * the caller. cleanUp undoes it all, whether reached from the destructor or through the hook of a
 * failed run.
 */
#include "world.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "scan.h"

namespace bench {

namespace {

// The hook is a plain function pointer and can capture nothing, so it finds the world here. That
// allows for one world at a time; it is null again after cleanUp.
world* current = nullptr;

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // The flush forces buffered bytes out, so a full disk shows here; a file that could not be
  // opened fails the same test.
  if (!out.flush()) fail("cannot write " + path);
}

// readlink adds no terminating zero, so the string is built from the returned length.
std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) fail("cannot tell this program's path");
  return std::string(buf, static_cast<size_t>(n));
}

// A file of exactly `size` bytes that reads as a PNG picture to whoever looks at its signature;
// the rest is noise, which no encoding shortens.
void writePicture(const std::string& path, size_t size) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size);
  // The fixed seed gives the same picture on every run, which keeps runs comparable.
  std::mt19937_64 noise(42);
  for (size_t i = 8; i < size; i++) bytes[i] = static_cast<char>(noise());
  writeText(path, bytes);
}

}  // namespace

world::world(programs p) : programs_(std::move(p)) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/tovra-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) fail("mkdtemp failed");
  dir_ = tmpl;
  // Set before any later step can fail, so that fail() finds the folder to remove.
  current = this;
  setFailHook([] {
    if (!current) return;
    // What the programs said last, before the folder that holds their log goes.
    std::ifstream in(current->log());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
      // Keeps only the last 40 lines while reading, however long the log is.
      if (lines.size() > 40) lines.erase(lines.begin());
    }
    if (!lines.empty()) std::fprintf(stderr, "bench_router: the programs' last lines on standard error:\n");
    for (const auto& line : lines) std::fprintf(stderr, "  %s\n", line.c_str());
    current->cleanUp();
  });
  log_ = dir_ + "/programs.log";
  engineHome_ = dir_ + "/engine";
  model_ = dir_ + "/garden.cmpx";
  picture_ = dir_ + "/garden.png";
  // The folders must exist first, because opening a file for writing does not create its parents.
  for (const char* sub : {"/router", "/home", "/engine"}) std::filesystem::create_directories(dir_ + sub);
  writeText(model_, "");
  writeText(dir_ + "/engine.jar", "not a jar: the engine double ignores it");
  writePicture(picture_, pictureBytes);

  // `more` is raw JSON that must start with its own comma or be empty; script("held", "", 200)
  // gives {"hold":200,"text":"held"}.
  auto script = [](const char* text, const std::string& more, int hold) {
    return "{\"hold\":" + std::to_string(hold) + ",\"text\":" + jsonString(text) + more + "}";
  };
  writeText(engineHome_ + "/dev-engine.json",
            std::string("{\"answers\":{") + jsonString(smallTool) + ":" +
                script("garden.cmpx holds one network.", "", 1) + "," + jsonString(pictureTool) + ":" +
                script("The picture of garden.cmpx.", ",\"image\":" + jsonString(picture_), 1) + "," +
                jsonString(held200Tool) + ":" + script("held", "", 200) + "," + jsonString(held10000Tool) + ":" +
                script("held", "", 10000) + "}}\n");
  // This program starts every router, so each router names it as its caller.
  std::string agents = "{\"agents\":[{\"allowed\":true,\"decidedAt\":\"2026-01-05T10:20:30Z\",\"name\":\"bench_router\","
                       "\"path\":" + jsonString(selfPath()) + ",\"results\":true}]}";
  // The slot's value is a string that itself holds JSON, so `agents` is quoted a second time and
  // the path within it ends up escaped twice.
  writeText(engineHome_ + "/shared.json",
            "{\"slots\":{\"tovra.agents\":{\"value\":" + jsonString(agents) + ",\"version\":1}}}\n");

  // Entries that end in "=" remove the variable, so the caller's own settings and display do not
  // reach the children.
  env_ = {"HOME=" + dir_ + "/home",
          "TOVRA_MCP_HOME=",
          "TOVRA_MCP_LOG=",
          "TOVRA_SIDECAR_HOME=" + engineHome_,
          "TOVRA_ENGINE_JAVA=" + programs_.engine,
          "TOVRA_ENGINE_JAR=" + dir_ + "/engine.jar",
          "DISPLAY=",
          "WAYLAND_DISPLAY="};
  engine_ = std::make_unique<child>(programs_.engine, std::vector<std::string>{"--home", engineHome_}, env_, log_);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string_view line;
  while (!engine_->io().takeLine(line)) {
    // Ends the run when pump reports false or 30 seconds have passed. The deadline is looked at
    // after each pump, so the wait can run slightly over.
    if (!engine_->io().pump(100) || std::chrono::steady_clock::now() >= until) fail("the engine double did not start");
  }
  size_t at = line.find("\"pipe\":\"");
  if (line.find("\"ready\"") == npos || at == npos) fail("the engine double said " + std::string(line));
  // The 8 is the length of the searched text, up to and including the value's opening quote:
  // "pipe":"/run/e" gives /run/e. The path is taken as it stands, with no JSON escapes undone, and
  // copied because `line` is only a view.
  socket_ = std::string(line.substr(at + 8, line.find('"', at + 8) - at - 8));
}

world::~world() { cleanUp(); }

// Can be called twice: the engine pointer and the folder name are emptied, so the destructor finds
// nothing left to do after an explicit call.
void world::cleanUp() {
  if (engine_) engine_->stop(SIGKILL);  // its home goes next, socket and all
  engine_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    // The form with an error code does not throw on a file system error, which matters as this
    // runs in the destructor.
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  current = nullptr;
}

std::unique_ptr<child> world::startRouter() const {
  return std::make_unique<child>(programs_.router, std::vector<std::string>{"-home", dir_ + "/router"}, env_, log_);
}

// The relay is given the socket path as its argument, while the router gets only its own folder
// and the shared environment.
std::unique_ptr<child> world::startRelay() const {
  return std::make_unique<child>(programs_.relay, std::vector<std::string>{socket_}, env_, log_);
}

std::unique_ptr<child> world::startSdkRouter() const {
  // "node" has no slash, so it is looked up on the search path.
  return std::make_unique<child>("node", std::vector<std::string>{programs_.sdkScript, socket_}, env_, log_);
}

std::unique_ptr<child> world::startBare() const {
  return std::make_unique<child>(programs_.bare, std::vector<std::string>{}, env_, log_);
}

}  // namespace bench
