/*
 * Works out the user's home folder and the folders derived from it. homeDir tries the environment,
 * then the account entry; tovraHome builds on it, mcpHome puts the flag value and an environment
 * variable ahead of tovraHome, and routerHome falls back to mcpHome. The shared state is one
 * optional path behind a mutex: setRouterHome replaces it, and routerHome fills it on first use,
 * after which changes to the environment no longer reach it.
 */
#include "os/home.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "os/home_os.h"
#include "os/paths.h"

namespace tovra {

namespace {

struct routerFolder {
  std::mutex lock;
  std::optional<std::string> path;
};

routerFolder& folder() {
  static routerFolder f;
  return f;
}

}  // namespace

std::string passwdHome(std::string_view passwd, uid_t uid) {
  while (!passwd.empty()) {
    size_t nl = passwd.find('\n');
    std::string_view line = passwd.substr(0, nl);
    passwd.remove_prefix(nl == std::string_view::npos ? passwd.size() : nl + 1);
    // name:password:uid:gid:gecos:home:shell
    std::string_view field[7];
    size_t n = 0;
    for (; n < 7; n++) {
      size_t colon = line.find(':');
      field[n] = line.substr(0, colon);
      if (colon == std::string_view::npos) break;
      line.remove_prefix(colon + 1);
    }
    // n is the index of the last field found: "a:x:1:2:g" stops at 4 and is skipped, while
    // "a:x:1:2:g:/h" stops at 5.
    if (n < 5) continue;  // no home field
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(field[2].data(), field[2].data() + field[2].size(), id);
    // The whole field must be a number: "10x" parses as 10 but ends early, so the line is skipped.
    if (ec != std::errc() || end != field[2].data() + field[2].size() || field[2].empty()) continue;
    if (id == static_cast<uint64_t>(uid)) return std::string(field[5]);
  }
  return {};
}

Error homeDir(std::string& out) {
  const char* env = std::getenv("HOME");
  if (env && *env) {
    out = env;
    return {};
  }
  if (detail::accountHome(::getuid(), out) && !out.empty()) return {};
  out.clear();
  return Error(format("cannot find the home folder: HOME is not set and user %d has no home in its passwd entry",
                      static_cast<int64_t>(::getuid())));
}

std::string tovraHome() {
  std::string home;
  (void)homeDir(home);  // an unknown home leaves it empty, which gives the relative ".tovra"
  return joinPath(home, ".tovra");
}

std::string mcpHome(std::string_view flagValue) {
  if (!flagValue.empty()) return std::string(flagValue);
  const char* env = std::getenv("TOVRA_MCP_HOME");
  if (env && *env) return env;
  return joinPath(tovraHome(), "mcp");
}

void setRouterHome(std::string path) {
  routerFolder& f = folder();
  std::lock_guard<std::mutex> hold(f.lock);
  f.path = std::move(path);
}

std::string routerHome() {
  routerFolder& f = folder();
  {
    std::lock_guard<std::mutex> hold(f.lock);
    if (f.path) return *f.path;
  }
  // Worked out outside the lock (it reads the environment and may ask the passwd database).
  std::string fallback = mcpHome("");
  std::lock_guard<std::mutex> hold(f.lock);
  // Another thread may have stored a path while the lock was free; that one is kept and the
  // fallback dropped.
  if (!f.path) f.path = std::move(fallback);
  return *f.path;
}

}  // namespace tovra
