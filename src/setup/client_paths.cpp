/*
 * Turns the path patterns of a client's table row into paths for this machine and probes the disk
 * with them. Both found and configPath pass their patterns through expandPath, which works out the
 * home and platform folders anew, so nothing is kept between calls. A clients home that is set
 * replaces the home folder, overrides the platform variables and keeps found off the search path.
 */
#include "setup/client_paths.h"

#include <sys/stat.h>

#include <cstdlib>

#include "os/files.h"
#include "os/glob.h"
#include "os/home.h"
#include "os/paths.h"
#include "os/programs.h"

namespace tovra {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The search resumes after the inserted text, so a value that itself contains the token is not
// expanded again and the loop ends.
void replaceAll(std::string& s, std::string_view token, const std::string& with) {
  for (size_t at = s.find(token); at != std::string::npos; at = s.find(token, at + with.size())) {
    s.replace(at, token.size(), with);
  }
}

bool statExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string clientsHome() { return env(clientsHomeVariable); }

std::string expandPath(std::string_view pattern) {
  const std::string override = clientsHome();
  std::string home = override;
  if (home.empty() && homeDir(home)) home.clear();
  const bool sandbox = !override.empty();
  // Each platform folder: its variable, unless sandboxed or empty; else its place under home.
  auto folder = [&](const char* variable, const std::string& fallback) {
    // With a clients home of /tmp/x, %APPDATA% becomes /tmp/x/AppData/Roaming even when APPDATA is
    // set, so the user's real folder is not used.
    std::string v = sandbox ? std::string() : env(variable);
    return v.empty() ? fallback : v;
  };
  const std::string appData = folder("APPDATA", joinPath(home, "AppData", "Roaming"));
  const std::string localAppData = folder("LOCALAPPDATA", joinPath(home, "AppData", "Local"));
  const std::string programFiles = folder("ProgramFiles", joinPath(home, "Program Files"));
  const std::string xdgConfig = folder("XDG_CONFIG_HOME", joinPath(home, ".config"));

  std::string out;
  if (pattern == "~") {
    out = home;
  } else if (pattern.substr(0, 2) == "~/") {
    out = joinPath(home, pattern.substr(2));
  } else {
    out = std::string(pattern);
  }
  replaceAll(out, "%APPDATA%", appData);
  replaceAll(out, "%LOCALAPPDATA%", localAppData);
  replaceAll(out, "%PROGRAMFILES%", programFiles);
  replaceAll(out, "$XDG_CONFIG_HOME", xdgConfig);
  return out;
}

bool found(const agentClient& row) {
  const auto& apps = here(row.apps);
  if (apps.empty() && row.commands.empty()) {
    for (const std::string& f : here(row.folders)) {
      if (exists(expandPath(f))) return true;
    }
    return false;
  }
  for (const std::string& a : apps) {
    if (!glob(expandPath(a)).empty()) return true;
  }
  // The search path lies outside the sandbox: a command found there would tell of the real
  // machine.
  if (!clientsHome().empty()) return false;
  for (const std::string& c : row.commands) {
    std::string path;
    if (!lookPath(c, path)) return true;
  }
  return false;
}

std::string configPath(const agentClient& row) {
  const auto& configs = here(row.configs);
  if (configs.empty()) return {};
  for (const std::string& c : configs) {
    std::string p = expandPath(c);
    if (statExists(p)) return p;
  }
  for (const std::string& c : configs) {
    std::string p = expandPath(c);
    if (isDir(dirName(p))) return p;
  }
  // No candidate's folder is there yet, so whoever writes to this path must make the folder first,
  // as write does.
  return expandPath(configs.front());
}

}  // namespace tovra
