// A sandbox for running the real program's commands: a router's folder and a stand-in home for
// the AI apps in a temporary folder, and the environment that keeps the user's machine out.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "os/files.h"
#include "os/glob.h"
#include "setup/clients_table.h"
#include "support/router_process.h"
#include "support/temp_dir.h"

namespace tovra::testing {

struct Sandbox {
  tempDir dir;

  // The AI apps' home, the router's folder and the router's path in it.
  std::string home() const { return dir.at("home"); }
  std::string routerDir() const { return dir.at("r"); }
  std::string router() const { return dir.at("r/tovra-mcp"); }

  std::vector<std::string> env() const {
    return {"TOVRA_MCP_CLIENTS_HOME=" + home(), "HOME=" + home(), "TOVRA_MCP_HOME=", "TOVRA_MCP_LOG=",
            "TOVRA_SIDECAR_HOME=" + dir.at("sidecar"), "TOVRA_ENGINE_JAVA=", "TOVRA_ENGINE_JAR="};
  }

  // Runs the program with -home set to the router's folder.
  routerRunResult run(const std::vector<std::string>& args, const std::string& program = TOVRA_MCP_BIN) const {
    std::vector<std::string> all{"-home", routerDir()};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(all, env(), "", program);
  }

  // Writes a file under the apps' home.
  std::string put(const std::string& name, const std::string& content, unsigned mode = 0644) const {
    return dir.write("home/" + name, content, mode);
  }
  std::string atHome(const std::string& name) const { return dir.at("home/" + name); }
};

// The whole file, or "<missing>".
inline std::string fileText(const std::string& path) {
  std::string out;
  if (readFile(path, out)) return "<missing>";
  return out;
}

inline unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The names in a folder, sorted.
inline std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.insert(e.path().filename());
  return names;
}

// The rows that this machine shows as installed whatever the sandbox holds: their programs sit
// at absolute paths of the table.
inline std::set<std::string> foundOnThisMachine() {
  std::set<std::string> ids;
  for (const agentClient& row : clientTable()) {
    for (const std::string& p : here(row.apps)) {
      if (!p.empty() && p[0] == '/' && !glob(p).empty()) ids.insert(row.id);
    }
  }
  return ids;
}

// The text without the lines whose first word is the id of a row found only because of this
// machine (not one of `placed`), and for the installer's list the two lines after each.
inline std::string withoutMachineRows(const std::string& text, const std::set<std::string>& placed,
                                      int linesPerRow = 1) {
  std::set<std::string> skip;
  for (const std::string& id : foundOnThisMachine()) {
    if (!placed.count(id)) skip.insert(id);
  }
  std::istringstream in(text);
  std::string line, out;
  int dropping = 0;
  while (std::getline(in, line)) {
    if (dropping > 0) {
      dropping--;
      continue;
    }
    std::string first = line.substr(0, line.find(' '));
    if (skip.count(first)) {
      dropping = linesPerRow - 1;
      continue;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace tovra::testing
