// bench_doctor: how long `tovra-mcp doctor` takes without -start on a machine with all eighteen
// AI apps, five of them connected (each of which doctor starts as its app would), against
// `tovra-mcp clients` on the same sandbox, which reads the same settings and starts nothing.
// The engine double is installed and running, so every section of doctor runs. Runs of the two
// take turns; each figure is the median over the runs, and the ratio is doctor's over clients'.
//
// Usage: bench_doctor [--quick] [--router=PATH] [--engine=PATH]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/files.h"
#include "os/paths.h"
#include "os/process.h"
#include "run/collect.h"
#include "setup/client_paths.h"
#include "setup/clients_table.h"

namespace {

using namespace tovra;

struct sandbox {
  std::string root, router, engine;
  std::vector<std::string> env;

  std::string at(const std::string& name) const { return root + "/" + name; }

  // Runs the router with these arguments; exits the benchmark when it fails unexpectedly.
  collected run(std::vector<std::string> args) const {
    processSetup s;
    s.program = router;
    s.args = {"-home", at("r")};
    s.args.insert(s.args.end(), args.begin(), args.end());
    s.env = env;
    s.stderrMode = streamMode::pipe;
    return runCollect(s, std::chrono::seconds(60));
  }
};

void put(const std::string& path, const std::string& content) {
  if (mkdirAll(dirName(path), 0700) || writeFile(path, content, 0600)) {
    std::fprintf(stderr, "bench_doctor: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  std::string router = TOVRA_MCP_BIN, engine = TOVRA_DEV_ENGINE_BIN;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--quick") {
      rounds = 7;
    } else if (a.rfind("--router=", 0) == 0) {
      router = a.substr(9);
    } else if (a.rfind("--engine=", 0) == 0) {
      engine = a.substr(9);
    } else {
      std::fprintf(stderr, "usage: bench_doctor [--quick] [--router=PATH] [--engine=PATH]\n");
      return 2;
    }
  }

  char tmpl[] = "/tmp/bench-doctor-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  sandbox box{tmpl, router, engine, {}};
  const std::string home = box.at("home");
  box.env = {"TOVRA_MCP_CLIENTS_HOME=" + home, "HOME=" + home, "TOVRA_MCP_HOME=", "TOVRA_MCP_LOG=",
             "TOVRA_SIDECAR_HOME=" + box.at("sidecar"), "TOVRA_ENGINE_JAVA=" + engine,
             "TOVRA_ENGINE_JAR=" + box.at("engine.jar"), "DISPLAY=", "WAYLAND_DISPLAY=", "NO_COLOR=1"};
  put(box.at("engine.jar"), "not a jar");
  if (box.run({"install"}).err || box.run({"doctor", "-start"}).status.code != 0) {
    std::fprintf(stderr, "bench_doctor: the sandbox could not be set up\n");
    return 1;
  }
  const std::string installed = box.at("r/tovra-mcp");

  // Every app gets a settings file (the three set up by hand their folder); five hold the entry.
  ::setenv(clientsHomeVariable, home.c_str(), 1);
  const std::vector<std::string> connected = {"claude-desktop", "cursor", "windsurf", "vscode", "codex"};
  for (const agentClient& row : clientTable()) {
    const std::string config = configPath(row);
    if (config.empty()) {
      for (const std::string& f : here(row.folders)) put(expandPath(f) + "/config.yaml", "");
      continue;
    }
    const bool on = std::find(connected.begin(), connected.end(), row.id) != connected.end();
    if (row.format == formatTOML) {
      put(config, on ? "[mcp_servers.tovra]\ncommand = '" + installed +
                           "'\nargs = []\nenv_vars = [\"TOVRA_SIDECAR_HOME\", \"TOVRA_ENGINE_JAVA\", \"TOVRA_ENGINE_JAR\"]\n"
                     : "model = \"o3\"\n");
    } else {
      std::string servers = on ? "{\"tovra\": {\"command\": \"" + installed + "\", \"args\": []}}" : "{}";
      put(config, "{\"" + row.serversKey + "\": " + servers + "}\n");
    }
  }

  collected check = box.run({"doctor"});
  std::printf("doctor's answer on the sandbox (exit %d):\n%s\n", check.status.code, check.stdoutText.c_str());

  std::vector<double> doctorMs, clientsMs;
  for (int i = 0; i < rounds; i++) {
    for (bool doc : {true, false}) {
      auto t = std::chrono::steady_clock::now();
      collected c = box.run({doc ? "doctor" : "clients"});
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
      if (c.status.code < 0 || c.timedOut) {
        std::fprintf(stderr, "bench_doctor: %s failed: %s\n", doc ? "doctor" : "clients", c.err.text().c_str());
        return 1;
      }
      (doc ? doctorMs : clientsMs).push_back(ms);
    }
  }
  const double d = median(doctorMs), c = median(clientsMs);
  double load[1] = {-1};
  ::getloadavg(load, 1);
  std::printf("doctor  %8.1f ms (median of %d)\nclients %8.1f ms (median of %d)\nload average: %.2f\n", d, rounds, c,
              rounds, load[0]);
  std::printf("summary: doctor with 18 apps, 5 connected: %.0f ms, %.1f x clients (%.1f ms); goal well under 1000 ms%s\n",
              d, d / c, c, d < 500 ? "" : "  MISSED");

  // The engine double ends when its folder goes.
  collected rm = [&] {
    processSetup s;
    s.program = "/bin/rm";
    s.args = {"-rf", box.root};
    return runCollect(s, std::chrono::seconds(60));
  }();
  return rm.err ? 1 : 0;
}
