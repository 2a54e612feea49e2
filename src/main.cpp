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

#include "base/format.h"
#include "base/log.h"
#include "catalog/manifest.h"
#include "engine/launch.h"
#include "engine/sidecar_client.h"
#include "mcp/server.h"
#include "os/fd_ostream.h"
#include "os/fd_write.h"
#include "os/home.h"
#include "run/log_queue.h"
#include "setup/commands.h"
#include "setup/doctor.h"
#include "setup/flags.h"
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
  lastProbeAt = steadyClock::now().time_since_epoch().count();
}
bool engineInstalledAtMostOnceASecond() {
  int64_t now = steadyClock::now().time_since_epoch().count();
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

// Runs a command with the arguments and standard output; gives its exit code.
int runCommand(const commandFn& fn, const std::vector<std::string>& args) {
  fdOstream out(1);
  int code = fn(args, out);
  out.flush();
  return code;
}

int unknownCommand(const std::string& word) {
  std::string text = format(
      "tovra-mcp: no command %q; the commands are install, clients, connect, disconnect, entry and installer\n", word);
  writeFull(2, text + helpHint(""));
  return 2;
}

// "help" alone is the program's listing; "help connect" or "help installer list" is what the
// command's own -h shows.
int help(flagSet& flags, const std::vector<std::string>& words) {
  if (words.empty()) {
    writeFull(1, flags.usage());
    return 0;
  }
  if (words.size() == 1 && (words[0] == "help" || words[0] == "version")) {
    writeFull(1, flags.usage());
    return 0;
  }
  auto it = commandTable().find(words[0]);
  if (it == commandTable().end()) return unknownCommand(words[0]);
  std::string name = words[0];
  for (size_t i = 1; i < words.size(); i++) {
    if (!hasListing(name + " " + words[i])) return exitCode(flags.refuse(words[i]));
    name += " " + words[i];
  }
  std::vector<std::string> args(words.begin() + 1, words.end());
  args.push_back("-h");
  return runCommand(it->second, args);
}

int run(int argc, char** argv) {
  flagSet flags("tovra-mcp");
  flags.describeWhenNeeded(&describeProgram);
  const bool* version = flags.boolFlag("version", false, "print the version and exit (the installer runs this once)");
  const std::string* home = flags.textFlag("home", "", "the router's folder (default ~/.tovra/mcp, or TOVRA_MCP_HOME)");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (flagOutcome parsed = flags.parse(args); parsed != flagOutcome::ok) return exitCode(parsed);
  const auto& rest = flags.args();
  // "version" is the flag's word for those who type it as a command; either takes nothing after
  // it, so that a mistyped command line never passes for a run.
  const bool versionWord = !rest.empty() && rest[0] == "version";
  if (*version || versionWord) {
    if (rest.size() > (versionWord ? 1u : 0u)) {
      return exitCode(flags.refuse(rest[versionWord ? 1 : 0]));
    }
    writeFull(1, format("tovra-mcp %s\n", routerVersion));
    return 0;
  }
  if (rest.empty()) return serverMode(*home);
  std::vector<std::string> commandArgs(rest.begin() + 1, rest.end());
  if (rest[0] == "help") return help(flags, commandArgs);
  auto it = commandTable().find(rest[0]);
  if (it == commandTable().end()) return unknownCommand(rest[0]);
  setRouterHome(mcpHome(*home));
  return runCommand(it->second, commandArgs);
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
