// The program's entry: flags, commands, the log, and server mode's start and end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "support/router_process.h"
#include "support/temp_dir.h"

namespace tovra {
namespace {

using ::testing::HasSubstr;
using testing::routerProcess;
using testing::runProgram;
using testing::tempDir;

// An environment in which nothing of the user's real machine is seen.
std::vector<std::string> sandbox(const tempDir& dir) {
  return {"HOME=" + dir.at("home"), "TOVRA_MCP_HOME=", "TOVRA_MCP_LOG=", "TOVRA_SIDECAR_HOME=" + dir.at("sidecar"),
          "TOVRA_ENGINE_JAVA=", "TOVRA_ENGINE_JAR="};
}

TEST(Entry, VersionFlagsAndUnknownCommands) {
  tempDir dir;
  auto env = sandbox(dir);
  for (auto args : {std::vector<std::string>{"-version"}, {"--version"}, {"-version=true"}, {"version"}}) {
    auto r = runProgram(args, env);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "tovra-mcp 0.1.0\n");
  }
  auto r = runProgram({"frobnicate"}, env);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "tovra-mcp: no command \"frobnicate\"; the commands are install, clients, connect, disconnect, entry and "
            "installer\nRun \"tovra-mcp -h\" for help.\n");
  EXPECT_EQ(r.out, "");
  r = runProgram({"-home", dir.at("r"), "a\tb"}, env);
  EXPECT_THAT(r.err, HasSubstr("no command \"a\\tb\";"));
  struct stat st;
  EXPECT_NE(stat(dir.at("r").c_str(), &st), 0) << "an unknown command creates nothing";
  EXPECT_NE(stat(dir.at("home/.tovra").c_str(), &st), 0);

  EXPECT_EQ(runProgram({"-version=maybe"}, env).code, 2);
}

// What the program's listing tells someone who ran it at a terminal: its synopsis, that without a
// command it serves MCP on its standard streams (so it waits), the six commands, where to read on.
TEST(Entry, UsageListing) {
  tempDir dir;
  auto env = sandbox(dir);
  auto help = runProgram({"-h"}, env);
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  const std::string& usage = help.out;
  EXPECT_THAT(usage, ::testing::StartsWith("Usage: tovra-mcp [-version] [-home FOLDER] [COMMAND [ARGUMENTS]]\n"));
  for (const char* words : {"MCP (JSON-RPC 2.0, one\nmessage per line) on its standard input and output",
                            "it waits for that input; Ctrl-D ends it", "\"tovra-mcp COMMAND -h\"", "README"}) {
    EXPECT_THAT(usage, HasSubstr(words));
  }
  EXPECT_THAT(usage, HasSubstr("\nFlags:\n  -home string\n    \tthe router's folder (default ~/.tovra/mcp, or "
                               "TOVRA_MCP_HOME)\n  -version\n    \tprint the version and exit (the installer runs this "
                               "once)\n\nCommands:\n"));
  // One line per command, its synopsis first; a synopsis too wide for its column has what the
  // command does on the next line, starting where every other description starts.
  std::istringstream lines(usage.substr(usage.find("\nCommands:\n") + 11));
  std::vector<std::string> commands;
  std::vector<size_t> starts;  // where each description starts
  for (std::string l; std::getline(lines, l) && !l.empty();) {
    if (l.starts_with("   ")) {
      starts.push_back(l.find_first_not_of(' '));
      continue;
    }
    size_t gap = l.find("  ", 2);
    commands.push_back(l.substr(0, gap));
    if (gap != std::string::npos) starts.push_back(l.find_first_not_of(' ', gap));
  }
  ASSERT_EQ(starts.size(), commands.size());
  for (size_t start : starts) EXPECT_EQ(start, starts[0]);
  size_t column = starts[0];
  EXPECT_THAT(commands, ::testing::ElementsAre("  install [-json]", "  clients [-json]", "  connect [-json] ID...",
                                               "  disconnect [-json] ID...", "  entry [-json]",
                                               "  doctor [-json] [-start] [ID...]", "  installer list | finish"));
  EXPECT_THAT(usage, HasSubstr("  doctor [-json] [-start] [ID...]\n" + std::string(column, ' ') +
                               "Checks why an AI app cannot use tovra"));

  // A flag error shows the same listing and exits 2; nothing runs.
  auto r = runProgram({"-nosuch", "clients"}, env);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "flag provided but not defined: -nosuch\n" + usage + "Run \"tovra-mcp -h\" for help.\n");
}

TEST(Entry, ServerModeLogsAndEndsWithItsInput) {
  tempDir dir;
  auto env = sandbox(dir);
  env.push_back("TOVRA_MCP_LOG=" + dir.at("router.log"));
  // A manifest problem is logged while the server is built, before the start line.
  dir.write("r/manifests/explorer.json", "{\"format\": 1, \"owner\": {\"id\": \"modeller\"}}");
  auto r = runProgram({"-home", dir.at("r")}, env);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  std::string log = dir.read("router.log");
  EXPECT_EQ(log, r.err) << "the log file gets exactly the lines of standard error";
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u) << log;
  std::regex prefix(R"(^\[tovra-mcp \+(\d+)ms\] (.*)$)");
  long last = -1;
  std::vector<std::string> messages;
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, prefix)) << l;
    long ms = std::stol(m[1]);
    EXPECT_GE(ms, last);
    last = ms;
    messages.push_back(m[2]);
  }
  // No engine is installed in the sandbox: the log says where it was looked for, once.
  EXPECT_THAT(messages[0], ::testing::StartsWith("engine not installed: no descriptor at " + dir.at("sidecar") +
                                                 "/sidecar.json; "));
  EXPECT_THAT(messages[0], ::testing::EndsWith("; no engine jar (TOVRA_ENGINE_JAR is not set, and " + dir.at("home") +
                                               "/.tovra/tools/core/current names no version)"));
  EXPECT_EQ(messages[1], "manifest explorer.json left out: the file is not named after its owner");
  EXPECT_THAT(messages[2], ::testing::MatchesRegex("tovra-mcp 0\\.1\\.0 started, pid [0-9]+, parent [0-9]+, "
                                                   "manifests in " + dir.at("r") + "/manifests"));
  EXPECT_EQ(messages[3], "stdin closed (EOF), exiting");
  struct stat st;
  ASSERT_EQ(stat(dir.at("router.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second run appends; an unopenable log file is no reason to fail.
  runProgram({"-home", dir.at("r")}, env);
  std::string twice = dir.read("router.log");
  EXPECT_EQ(std::count(twice.begin(), twice.end(), '\n'), 8);
  env.back() = "TOVRA_MCP_LOG=" + dir.at("no/such/folder/log");
  EXPECT_EQ(runProgram({"-home", dir.at("r")}, env).code, 0);
}

TEST(Entry, RouterFolderFromFlagThenEnvironmentThenDefault) {
  tempDir dir;
  auto env = sandbox(dir);
  auto started = [&](const std::vector<std::string>& args, const std::vector<std::string>& extra) {
    auto e = env;
    e.insert(e.end(), extra.begin(), extra.end());
    return runProgram(args, e).err;
  };
  EXPECT_THAT(started({"-home", dir.at("flag")}, {"TOVRA_MCP_HOME=" + dir.at("envhome")}),
              HasSubstr("manifests in " + dir.at("flag") + "/manifests"));
  EXPECT_THAT(started({"-home="}, {"TOVRA_MCP_HOME=" + dir.at("envhome")}),
              HasSubstr("manifests in " + dir.at("envhome") + "/manifests"));
  EXPECT_THAT(started({}, {"TOVRA_MCP_HOME="}), HasSubstr("manifests in " + dir.at("home") + "/.tovra/mcp/manifests"));
}

}  // namespace
}  // namespace tovra
