// Entry point: flags, the command table and server mode. With a command word the program runs
// that command and exits with its code; without one it serves MCP on its standard streams.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/fd_ostream.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/home.h"
#include "base/log.h"
#include "catalog/manifest.h"
#include "engine/launch.h"
#include "engine/sidecar_client.h"
#include "mcp/server.h"
#include "setup/commands.h"
#include "setup/doctor.h"
#include "setup/install.h"
#include "setup/installer.h"
#include "setup/usage.h"

namespace tovra {
namespace {

using commandFn = std::function<int(const std::vector<std::string>& args, std::ostream& out)>;

const std::map<std::string, commandFn>& commandTable() {
  static const std::map<std::string, commandFn> table = {
      {"install", installCommand}, {"clients", clients}, {"connect", connect},
      {"disconnect", disconnect},  {"entry", entry},     {"installer", installer},
      {"doctor", doctor},
  };
  return table;
}

// Whether the engine is installed is looked for at most once a second: a start reads the
// manifests twice (building the server, then answering initialize) and looks once, while an
// engine installed later is still found by the next reading.
std::atomic<int64_t> lastProbeAt{INT64_MIN};
std::atomic<bool> lastProbe{false};
void noteProbe(bool installed) {
  lastProbe = installed;
  lastProbeAt = Clock::now().time_since_epoch().count();
}
bool engineInstalledAtMostOnceASecond() {
  int64_t now = Clock::now().time_since_epoch().count();
  int64_t at = lastProbeAt;
  if (at != INT64_MIN && now - at < std::chrono::nanoseconds(std::chrono::seconds(1)).count()) return lastProbe;
  bool installed = engineInstalled();
  noteProbe(installed);
  return installed;
}

int serverMode(const std::string& homeFlag) {
  // An AI app that does not read the log must not stop a call.
  logWithoutWaiting();
  if (const char* path = std::getenv("TOVRA_MCP_LOG"); path && *path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) setLogFile(fd);
  }
  setRouterHome(mcpHome(homeFlag));
  noteProbe(logEngineSearch());
  setEngineInstalledCheck(&engineInstalledAtMostOnceASecond);
  auto engine = defaultSidecar();
  // Never destroyed: calls in flight may still use the server when standard input ends.
  auto* srv = new server(1, routerHome(), *engine);
  logf("tovra-mcp %s started, pid %d, parent %d, manifests in %s", routerVersion, static_cast<int64_t>(getpid()),
       static_cast<int64_t>(getppid()), srv->manifests());
  srv->serve(0);
  // Tool calls still running are abandoned with the process; nothing waits for them. The log's
  // last lines go out first, unless standard error is not read at all.
  flushLog(std::chrono::seconds(2));
  std::_Exit(0);
}

int run(int argc, char** argv) {
  setRouterHome(mcpHome(""));
  FlagSet flags("tovra-mcp");
  describeProgram(flags);
  const bool* version = flags.boolFlag("version", false, "print the version and exit (the installer runs this once)");
  const std::string* home = flags.textFlag("home", "", "the router's folder (default ~/.tovra/mcp, or TOVRA_MCP_HOME)");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.parse(args)) {
    case flagOutcome::help: return 0;
    case flagOutcome::error: return 2;
    case flagOutcome::ok: break;
  }
  if (*version) {
    writeFull(1, format("tovra-mcp %s\n", routerVersion));
    return 0;
  }
  const auto& rest = flags.args();
  if (!rest.empty()) {
    auto it = commandTable().find(rest[0]);
    if (it == commandTable().end()) {
      writeFull(2, format("tovra-mcp: no command %q; the commands are install, clients, connect, disconnect, entry and installer\n",
                          rest[0]));
      return 2;
    }
    setRouterHome(mcpHome(*home));
    std::vector<std::string> commandArgs(rest.begin() + 1, rest.end());
    fdOstream out(1);
    int code = it->second(commandArgs, out);
    out.flush();
    return code;
  }
  return serverMode(*home);
}

}  // namespace
}  // namespace tovra

int main(int argc, char** argv) {
  tovra::markProcessStart();
  // A peer that goes away (the AI app, a started program) must not end the router by a signal;
  // the failed write is handled where it happens.
  signal(SIGPIPE, SIG_IGN);
  return tovra::run(argc, argv);
}
