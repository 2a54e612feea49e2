#include "os/home.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "os/files.h"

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
  if (!f.path) f.path = std::move(fallback);
  return *f.path;
}

}  // namespace tovra
