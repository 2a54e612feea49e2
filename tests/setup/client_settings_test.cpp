#include "setup/client_settings.h"

#include <dirent.h>
#include <signal.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "os/files.h"
#include "setup/atomic_write.h"
#include "setup/client_paths.h"
#include "setup/codex_toml.h"
#include "setup/codex_toml_check.h"
#include "setup/commands.h"
#include "setup/settings_fixtures.h"
#include "setup/settings_json.h"
#include "support/env_scope.h"
#include "support/temp_dir.h"

namespace tovra {
namespace {

using testing::tempDir;

using testing::envScope;

unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string slurp(const std::string& path) {
  std::string s;
  if (readFile(path, s)) return "<missing>";
  return s;
}

const agentClient& row(std::string_view id) { return *clientByID(id); }

const std::string P = "/Users/ann/.tovra/mcp/tovra-mcp";

// Client setup pointed at a sandbox folder, as every test here but the own-command ones runs.
class Sandbox : public ::testing::Test {
 protected:
  tempDir dir;
  envScope clientsHome{clientsHomeVariable, dir.path()};
  envScope xdg{"XDG_CONFIG_HOME", std::string("/elsewhere/config")};
  envScope appData{"APPDATA", std::string("/elsewhere/appdata")};
};

using ExpandPath = Sandbox;

TEST_F(ExpandPath, AgainstTheClientsHome) {
  const std::string F = dir.path();
  struct testCase {
    std::string pattern, want;
  } cases[] = {
      {"~", F},
      {"~/.claude.json", F + "/.claude.json"},
      {"~/a/../b//c/", F + "/b/c"},  // joined and cleaned
      {"%APPDATA%/Claude/claude_desktop_config.json", F + "/AppData/Roaming/Claude/claude_desktop_config.json"},
      {"%LOCALAPPDATA%/Programs/Zed/Zed.exe", F + "/AppData/Local/Programs/Zed/Zed.exe"},
      {"%PROGRAMFILES%/cursor/Cursor.exe", F + "/Program Files/cursor/Cursor.exe"},
      {"$XDG_CONFIG_HOME/zed/settings.json", F + "/.config/zed/settings.json"},
      {"/Applications/Claude.app", "/Applications/Claude.app"},
      {"~ann/x", "~ann/x"},
      {"relative/%APPDATA%//x", "relative/" + F + "/AppData/Roaming//x"},  // not cleaned after the tokens
  };
  for (const auto& c : cases) EXPECT_EQ(expandPath(c.pattern), c.want) << c.pattern;
}

TEST(ExpandPathHome, PlatformFoldersFromTheEnvironment) {
  envScope noSandbox(clientsHomeVariable, std::string(""));  // empty counts as unset
  envScope home("HOME", std::string("/home/ann"));
  {
    envScope xdg("XDG_CONFIG_HOME", std::string("/cfg"));
    envScope appData("APPDATA", std::string("C:/Users/ann/AppData/Roaming"));
    envScope programFiles("ProgramFiles", std::string("C:/Program Files"));
    EXPECT_EQ(expandPath("$XDG_CONFIG_HOME/zed/settings.json"), "/cfg/zed/settings.json");
    EXPECT_EQ(expandPath("%APPDATA%/Claude"), "C:/Users/ann/AppData/Roaming/Claude");
    EXPECT_EQ(expandPath("%PROGRAMFILES%/x"), "C:/Program Files/x");
    EXPECT_EQ(expandPath("~/.codex/config.toml"), "/home/ann/.codex/config.toml");
  }
  envScope xdg("XDG_CONFIG_HOME", std::string(""));
  envScope appData("APPDATA", std::nullopt);
  envScope local("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(expandPath("$XDG_CONFIG_HOME/zed"), "/home/ann/.config/zed");
  EXPECT_EQ(expandPath("%APPDATA%/Claude"), "/home/ann/AppData/Roaming/Claude");
  EXPECT_EQ(expandPath("%LOCALAPPDATA%/x"), "/home/ann/AppData/Local/x");
}

#if defined(__linux__)
using Detection = Sandbox;

TEST_F(Detection, FoundByAppsCommandsOrFolders) {
  tempDir bin;
  bin.write("zed", "#!/bin/sh\n", 0755);
  bin.write("codex", "not executable", 0644);
  envScope path("PATH", bin.path() + ":/usr/bin:/bin");

  // With the sandbox set, nothing is looked up on the search path.
  EXPECT_FALSE(found(row("zed")));
  EXPECT_FALSE(found(row("claude-desktop")));
  EXPECT_FALSE(found(row("roo")));
  EXPECT_FALSE(found(row("devin")));

  // Claude Desktop has no Linux apps or commands: its folder decides.
  dir.write(".config/Claude/x", "");
  EXPECT_TRUE(found(row("claude-desktop")));
  // Folders are not consulted for rows that have apps or commands; a glob of the apps decides.
  dir.write(".config/Code/User/globalStorage/rooveterinaryinc.roo-cline/settings/mcp_settings.json", "{}");
  EXPECT_FALSE(found(row("roo")));
  dir.write(".cursor/extensions/rooveterinaryinc.roo-cline-3.2.1/package.json", "{}");
  EXPECT_TRUE(found(row("roo")));
  dir.write("Applications/Cursor-0.42.3-x86_64.AppImage", "", 0755);
  EXPECT_TRUE(found(row("cursor")));
  // Any kind of object counts as a folder that exists.
  dir.write(".config/devin", "a file, not a folder");
  EXPECT_TRUE(found(row("devin")));

  // Without the sandbox, commands on the search path count; a file that is not executable not.
  envScope noSandbox(clientsHomeVariable, std::nullopt);
  envScope home("HOME", dir.path());
  EXPECT_TRUE(found(row("zed")));
  EXPECT_FALSE(found(row("codex")));
  // A program in the working folder (an empty or relative search path entry) is not taken.
  envScope dotPath("PATH", std::string(":."));
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(bin.path());
  EXPECT_FALSE(found(row("zed")));
  std::filesystem::current_path(cwd);
}
#endif

TEST_F(Sandbox, ConfigPathChoice) {
  const agentClient& cline = row("cline");
  const std::string first = dir.path() + "/.cline/data/settings/cline_mcp_settings.json";
#if defined(__APPLE__)
  const std::string second = dir.path() +
                             "/Library/Application Support/Code/User/globalStorage/oskvellarin.claude-dev/settings/"
                             "cline_mcp_settings.json";
#else
  const std::string second =
      dir.path() + "/.config/Code/User/globalStorage/oskvellarin.claude-dev/settings/cline_mcp_settings.json";
#endif
  EXPECT_EQ(configPath(cline), first);  // nothing there: the first
  std::filesystem::create_directories(std::filesystem::path(second).parent_path());
  EXPECT_EQ(configPath(cline), second);  // the first whose folder exists
  std::filesystem::create_directories(std::filesystem::path(first).parent_path());
  EXPECT_EQ(configPath(cline), first);
  ASSERT_FALSE(writeAtomic(second, "{}"));
  EXPECT_EQ(configPath(cline), second);  // the first that exists
  for (const char* id : {"opencode", "goose", "continue"}) EXPECT_EQ(configPath(row(id)), "") << id;
}

TEST_F(Sandbox, States) {
  const agentClient& cursor = row("cursor");
  const std::string file = dir.path() + "/.cursor/mcp.json";
  struct testCase {
    std::optional<std::string> content;  // none: no file
    std::string router, state, command, manual;
  } cases[] = {
      {std::nullopt, P, "absent", "", ""},
      {"{}", P, "absent", "", ""},
      {R"({"mcpServers": {"tovra": {"command": "/Users/ann/.tovra/mcp/tovra-mcp"}}})", P, "connected", P, ""},
      {R"({"mcpServers": {"tovra": {"command": "/opt/tovra-mcp"}}})", P, "other", "/opt/tovra-mcp", ""},
      {R"({"mcpServers": {"tovra": {"command": "/Users/ann/.tovra/mcp/tovra-mcp"}}})", "", "other", P, ""},
      {R"({"mcpServers": null})", P, "absent", "", ""},
      {"{\"mcpServers\": {\"tovra\": ", P, "absent", "", ""},
      {"// mine\n{\"mcpServers\": {}}", P, "manual", "",
       "Its settings file has comments in it, which tovra does not rewrite: add the entry by hand."},
      {"{\"mcpServers\": {/* here */\"tovra\": {\"command\": \"/Users/ann/.tovra/mcp/tovra-mcp\"}}}", P, "connected", P,
       "Its settings file has comments in it, which tovra does not rewrite: add the entry by hand."},
      {"{\"url\": \"http://example.com\"}", P, "absent", "", ""},  // "//" in a string is no comment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<no file>"));
    std::filesystem::remove(file);
    if (c.content) dir.write(".cursor/mcp.json", *c.content);
    clientState s = state(cursor, c.router);
    EXPECT_EQ(s.ID, "cursor");
    EXPECT_EQ(s.Name, "Cursor");
    EXPECT_EQ(s.Config, file);
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Command, c.command);
    EXPECT_EQ(s.Manual, c.manual);
  }

  // A folder where the file should be cannot be read as one.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);
  EXPECT_EQ(state(cursor, P).State, "unreadable");

  // Codex reads its TOML table.
  dir.write(".codex/config.toml", "[mcp_servers.tovra]\ncommand = '" + P + "'\n");
  EXPECT_EQ(state(row("codex"), P).State, "connected");

  clientState goose = state(row("goose"), P);
  EXPECT_EQ(goose.State, "manual");
  EXPECT_EQ(goose.Config, "");
  EXPECT_EQ(goose.Manual, row("goose").manual);
  EXPECT_FALSE(goose.Found);

  EXPECT_EQ(json::encode(toJSON(goose), json::noHTML()),
            R"({"id":"goose","name":"Goose","found":false,"state":"manual","manual":")" + row("goose").manual + "\"}");
  clientState full{"a", "A", true, "/c", "other", "/x", ""};
  EXPECT_EQ(json::encode(toJSON(full)), R"({"id":"a","name":"A","found":true,"config":"/c","state":"other","command":"/x"})");
}

// With "tovra" twice, the app starts the last (JSON.parse keeps it): that one is the state, and
// connecting or disconnecting leaves the file with exactly one entry, or none.
TEST_F(Sandbox, DuplicateEntriesActOnTheOneTheAppReads) {
  const agentClient& cursor = row("cursor");
  auto twice = [](const std::string& first, const std::string& last) {
    return R"({"mcpServers": {"tovra": {"command": ")" + first + R"("}, "x": {}, "tovra": {"command": ")" + last +
           R"("}}})";
  };
  auto entries = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("\"tovra\""); at != std::string::npos; at = text.find("\"tovra\"", at + 1)) n++;
    return n;
  };
  const std::string path = dir.write(".cursor/mcp.json", twice("/old/tovra-mcp", P));
  clientState s = state(cursor, P);
  EXPECT_EQ(s.State, "connected");
  EXPECT_EQ(s.Command, P);

  dir.write(".cursor/mcp.json", twice(P, "/old/tovra-mcp"));
  s = state(cursor, P);
  EXPECT_EQ(s.State, "other");
  EXPECT_EQ(s.Command, "/old/tovra-mcp");
  ASSERT_FALSE(write(cursor, P));
  EXPECT_EQ(state(cursor, P).State, "connected");
  EXPECT_EQ(entries(slurp(path)), 1u) << slurp(path);

  dir.write(".cursor/mcp.json", twice(P, "/old/tovra-mcp"));
  ASSERT_FALSE(write(cursor, ""));
  EXPECT_EQ(state(cursor, P).State, "absent");
  EXPECT_EQ(entries(slurp(path)), 0u) << slurp(path);
}

// The folder holds exactly these names (no temporary file left over).
::testing::AssertionResult onlyFiles(const std::string& folder, std::vector<std::string> want) {
  std::sort(want.begin(), want.end());
  std::vector<std::string> got = namesIn(folder);
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "folder holds " << ::testing::PrintToString(got);
}

// A settings path that leads to no regular file, or to one larger than the router reads, is
// shown as unreadable and never changed: the refusal says why, and nothing is written. (FIFOs,
// which held the reader for ever, are tried through the commands, in a process with a limit.)
TEST_F(Sandbox, SettingsThatAreNoRegularFileOrTooLargeAreNotRead) {
  const agentClient& cursor = row("cursor");
  const std::string file = dir.path() + "/.cursor/mcp.json";
  const std::string notRegular = file + " is not a regular file, and tovra reads settings only from regular files.";
  const std::string tooLarge = file + " is larger than 64 MiB, the most tovra reads of a settings file.";
  struct testCase {
    std::string name;
    std::function<void()> place;
    std::string why;
  } cases[] = {
      {"folder", [&] { std::filesystem::create_directories(file); }, notRegular},
      {"link to a device", [&] { ::symlink("/dev/null", file.c_str()); }, notRegular},
      {"one byte over the limit",
       [&] {
         dir.write(".cursor/mcp.json", "{}");
         ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(maxSettingsBytes) + 1), 0);
       },
       tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path() + "/.cursor");
    std::filesystem::create_directories(dir.path() + "/.cursor");
    c.place();
    EXPECT_EQ(state(cursor, P).State, "unreadable");
    for (const std::string& router : {P, std::string()}) {
      Error err = write(cursor, router);
      EXPECT_EQ(err.text(), c.why);
    }
    EXPECT_TRUE(onlyFiles(dir.path() + "/.cursor", {"mcp.json"}));
  }
  // Up to the limit is read (and found to hold no JSON).
  std::filesystem::remove_all(dir.path() + "/.cursor");
  dir.write(".cursor/mcp.json", "");
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(maxSettingsBytes)), 0);
  EXPECT_EQ(state(cursor, P).State, "absent");
}

// Every app format, through the real write: the file keeps all but the entry, keeps its mode,
// the backup holds the original, nothing else is left in the folder.
TEST_F(Sandbox, ConnectAndDisconnectRealFiles) {
  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  struct testCase {
    std::string id, file, content;
    unsigned mode;
  } cases[] = {
      {"claude-desktop", ".config/Claude/claude_desktop_config.json", testing::claudeDesktopConfig(), 0644},
      {"claude-code", ".claude.json", testing::claudeCodeState(), 0600},
      {"claude-code", ".claude.json", testing::claudeCodeStateWithoutServers(), 0640},
      {"vscode", ".config/Code/User/mcp.json", testing::vscodeConfig(), 0644},
      {"cursor", ".cursor/mcp.json", testing::cursorConfigTabs(), 0664},
      {"codex", ".codex/config.toml", testing::codexConfig(), 0644},
      {"codex", ".codex/config.toml", crlf(testing::codexConfig()), 0600},
  };
#if defined(__APPLE__)
  GTEST_SKIP() << "the paths above are the Linux ones";
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.file);
    const agentClient& r = row(c.id);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    const std::string path = dir.write(c.file, c.content, c.mode);
    const std::string folder = std::filesystem::path(path).parent_path();
    const std::string name = std::filesystem::path(path).filename();
    ASSERT_EQ(configPath(r), path);

    Error err = write(r, P);
    ASSERT_FALSE(err) << err.text();
    const std::string connected = slurp(path);
    if (r.format == formatJSON) {
      EXPECT_TRUE(testing::sameOutsideEntry(c.content, connected, r.serversKey));
      EXPECT_TRUE(testing::standardLayout(connected));
    } else {
      EXPECT_EQ(connected, setTOMLEntry(c.content, P));
    }
    EXPECT_EQ(modeOf(path), c.mode);
    EXPECT_EQ(slurp(path + ".tovra-backup"), c.content);
    EXPECT_EQ(modeOf(path + ".tovra-backup"), 0600u);
    EXPECT_TRUE(onlyFiles(folder, {name, name + ".tovra-backup"}));
    EXPECT_EQ(state(r, P).State, "connected");

    // Again: nothing to change, nothing written.
    ASSERT_FALSE(write(r, P));
    EXPECT_EQ(slurp(path), connected);

    // Disconnecting takes the entry out; the backup stays the original.
    ASSERT_FALSE(write(r, ""));
    const std::string removed = slurp(path);
    if (r.format == formatJSON) {
      EXPECT_TRUE(testing::sameOutsideEntry(c.content, removed, r.serversKey));
      EXPECT_EQ(jsonEntryCommand(removed, r.serversKey), "");
    } else {
      EXPECT_EQ(tomlEntryCommand(removed), "");
      EXPECT_EQ(removed.find("[mcp_servers.context7]"), c.content.find("[mcp_servers.context7]"));
    }
    EXPECT_EQ(modeOf(path), c.mode);
    EXPECT_EQ(slurp(path + ".tovra-backup"), c.content);
    EXPECT_TRUE(onlyFiles(folder, {name, name + ".tovra-backup"}));
    EXPECT_EQ(state(r, P).State, "absent");
  }
}

TEST_F(Sandbox, NewFilesFoldersAndBackups) {
  // A new settings file: its folders 0700, the file 0600, just the server member, no backup.
  const std::string path = dir.path() + "/.codeium/windsurf/mcp_config.json";
  ASSERT_FALSE(write(row("windsurf"), P));
  EXPECT_EQ(slurp(path), "{\n  \"mcpServers\": {\n    \"tovra\": {\n      \"command\": \"" + P +
                             "\",\n      \"args\": []\n    }\n  }\n}\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.path() + "/.codeium/windsurf"), 0700u);
  EXPECT_EQ(modeOf(dir.path() + "/.codeium"), 0700u);
  EXPECT_TRUE(onlyFiles(dir.path() + "/.codeium/windsurf", {"mcp_config.json"}));

  // The second change makes the backup; the third leaves it as it was.
  const std::string first = slurp(path);
  ASSERT_FALSE(write(row("windsurf"), "/second/tovra-mcp"));
  EXPECT_EQ(slurp(path + ".tovra-backup"), first);
  ASSERT_FALSE(write(row("windsurf"), "/third/tovra-mcp"));
  EXPECT_EQ(slurp(path + ".tovra-backup"), first);
  EXPECT_EQ(state(row("windsurf"), "/third/tovra-mcp").State, "connected");

  // Removing where there is no file creates nothing, not even the folder.
  ASSERT_FALSE(write(row("junie"), ""));
  EXPECT_FALSE(exists(dir.path() + "/.junie"));

  // Removing from a file without the entry leaves it as it was: no backup, no rewrite.
  const std::string odd = "{ \"mcpServers\" : { \"x\" : {\"command\":\"y\"} } }";
  const std::string gemini = dir.write(".gemini/settings.json", odd, 0644);
  ASSERT_FALSE(write(row("gemini"), ""));
  EXPECT_EQ(slurp(gemini), odd);
  EXPECT_TRUE(onlyFiles(dir.path() + "/.gemini", {"settings.json"}));

  // A Codex file without the table and without a final newline is rewritten by a removal, so
  // that one gets its backup too.
  const std::string codex = dir.write(".codex/config.toml", "model = \"x\"", 0644);
  ASSERT_FALSE(write(row("codex"), ""));
  EXPECT_EQ(slurp(codex), "model = \"x\"\n");
  EXPECT_EQ(slurp(codex + ".tovra-backup"), "model = \"x\"");
}

TEST_F(Sandbox, RefusalsLeaveTheFileAlone) {
  // Manual rows.
  Error err = write(row("continue"), P);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), row("continue").manual);

  // Comments.
  const std::string zed = dir.write(".config/zed/settings.json", testing::zedSettings(false), 0644);
  err = write(row("zed"), P);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), zed + " has comments in it, which tovra does not rewrite: add the entry by hand");
  EXPECT_EQ(slurp(zed), testing::zedSettings(false));
  EXPECT_TRUE(onlyFiles(dir.path() + "/.config/zed", {"settings.json"}));
  clientState s = state(row("zed"), P);
  EXPECT_EQ(s.State, "manual");
  dir.write(".config/zed/settings.json", testing::zedSettings(true), 0644);
  s = state(row("zed"), P);
  EXPECT_EQ(s.State, "connected");
  EXPECT_FALSE(s.Manual.empty());

  // A server member that is not an object, a file that is not one JSON object, a syntax error
  // (the message says where), and a byte-order mark, which the apps' own JSON readers refuse.
  struct testCase {
    std::string content, why;
  } cases[] = {
      {R"({"mcpServers": null})", "mcpServers: not a JSON object"},
      {R"([{"mcpServers": {}}])", "not a JSON object"},
      {"{}\n{}", "text after the JSON object"},
      {"{\n  \"mcpServers\": {\n    \"a\": {},\n  }\n}\n",
       "invalid character '}' looking for beginning of object key string at line 4, column 3 (byte offset 35)"},
      {"\xef\xbb\xbf{\"mcpServers\": {}}",
       "invalid character U+FEFF (a UTF-8 byte-order mark) looking for beginning of value at line 1, column 1 (byte "
       "offset 0)"},
  };
  for (const auto& c : cases) {
    const std::string gemini = dir.write(".gemini/settings.json", c.content, 0644);
    for (const std::string& router : {P, std::string()}) {
      err = write(row("gemini"), router);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), gemini + " could not be read as its app writes it: " + c.why);
    }
    EXPECT_EQ(slurp(gemini), c.content);
    EXPECT_EQ(state(row("gemini"), P).State, "absent");
    EXPECT_TRUE(onlyFiles(dir.path() + "/.gemini", {"settings.json"}));
  }

  // A read error other than a missing file comes back unchanged.
  std::filesystem::create_directories(dir.path() + "/.lmstudio/mcp.json");
  err = write(row("lmstudio"), P);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("/.lmstudio/mcp.json"), std::string::npos) << err.text();
  EXPECT_TRUE(onlyFiles(dir.path() + "/.lmstudio", {"mcp.json"}));
}

// Codex cannot start with a settings file it cannot read: an edit that would leave one, or that
// would not give Codex the table asked for, writes nothing and says where to act by hand.
TEST_F(Sandbox, CodexFileStaysReadable) {
  const std::string path = dir.path() + "/.codex/config.toml";
  const std::string notValid = "the file would not be valid TOML after the change (Error while parsing table header: "
                               "cannot redefine existing table 'mcp_servers.tovra')";
  const std::string notValidAtAll = "the file would not be valid TOML after the change (";
  const std::string stillThere = "Codex would still find mcp_servers.tovra in the changed file";
  struct testCase {
    std::string name, content;
    long line;
    std::string whyAdding, whyRemoving, state;  // whyRemoving empty: removing succeeds
  } cases[] = {
      {"inline table", "[mcp_servers]\ntovra = { command = \"/old\", args = [] }\n", 2, notValid, stillThere, "other"},
      {"dotted key", "model = \"x\"\nmcp_servers.tovra.command = \"/old\"\n", 2, notValid, stillThere, "other"},
      {"line starting with [", "[mcp_servers.tovra]\ncommand = \"/old\"\nargs = [\n  [\"a\"],\n]\n", 1, notValidAtAll,
       notValidAtAll, "other"},
      {"header in a string", "notes = \"\"\"\n[mcp_servers.tovra]\n\"\"\"\n", 2, notValidAtAll, "", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path() + "/.codex");
    dir.write(".codex/config.toml", c.content, 0644);

    Error err = write(row("codex"), P);
    ASSERT_TRUE(err);
    const std::string placed = path + ": the table mcp_servers.tovra could not be placed safely at line " +
                               std::to_string(c.line) + ", because " + c.whyAdding;
    EXPECT_EQ(err.text().substr(0, placed.size()), placed);
    EXPECT_TRUE(err.text().ends_with("; the file is unchanged: add the entry by hand")) << err.text();

    err = write(row("codex"), "");
    if (c.whyRemoving.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text().substr(0, err.text().find(", because ")),
                path + ": the table mcp_servers.tovra could not be removed safely at line " + std::to_string(c.line));
      EXPECT_NE(err.text().find(c.whyRemoving), std::string::npos) << err.text();
      EXPECT_TRUE(err.text().ends_with("; the file is unchanged: remove the entry by hand")) << err.text();
    }
    EXPECT_EQ(slurp(path), c.content);
    EXPECT_TRUE(onlyFiles(dir.path() + "/.codex", {"config.toml"}));
    EXPECT_EQ(state(row("codex"), P).State, c.state);
  }

  // One message whole.
  dir.write(".codex/config.toml", "[mcp_servers]\ntovra = { command = \"/old\", args = [] }\n", 0644);
  EXPECT_EQ(write(row("codex"), "").text(),
            path + ": the table mcp_servers.tovra could not be removed safely at line 2, because Codex would still "
                   "find mcp_servers.tovra in the changed file; the file is unchanged: remove the entry by hand");

  // A table Codex already reads as asked, in a form the line edit does not see: nothing to write.
  const std::string asked = "[mcp_servers]\ntovra = " +
                            std::string(here(codexDialogVariables()).empty()
                                            ? "{ command = '" + P + "', args = [] }\n"
                                            : "{ command = '" + P + "', args = [], env_vars = [\"DISPLAY\", "
                                              "\"WAYLAND_DISPLAY\", \"XAUTHORITY\", \"XDG_RUNTIME_DIR\", "
                                              "\"DBUS_SESSION_BUS_ADDRESS\"] }\n");
  dir.write(".codex/config.toml", asked, 0644);
  EXPECT_FALSE(write(row("codex"), P));
  EXPECT_EQ(slurp(path), asked);
  EXPECT_TRUE(onlyFiles(dir.path() + "/.codex", {"config.toml"}));
  EXPECT_EQ(state(row("codex"), P).State, "connected");
}

#if defined(__linux__)
// On Linux the table Codex gets names the session's variables a dialog needs.
TEST_F(Sandbox, CodexTableOnLinux) {
  const std::string path = dir.write(".codex/config.toml", "[mcp_servers.tovra]\ncommand = '" + P + "'\nargs = []\n");
  EXPECT_EQ(state(row("codex"), P).State, "connected");
  ASSERT_FALSE(write(row("codex"), P));
  EXPECT_EQ(slurp(path), "[mcp_servers.tovra]\ncommand = '" + P +
                             "'\nargs = []\nenv_vars = [\"DISPLAY\", \"WAYLAND_DISPLAY\", \"XAUTHORITY\", "
                             "\"XDG_RUNTIME_DIR\", \"DBUS_SESSION_BUS_ADDRESS\"]\n");
  EXPECT_EQ(state(row("codex"), P).State, "connected");
  ASSERT_FALSE(write(row("codex"), ""));
  EXPECT_EQ(slurp(path), "");
  EXPECT_EQ(state(row("codex"), P).State, "absent");
}
#endif

// Runs `body` in a child process with a file size limit, so that writes fail half way; gives the
// child's exit code.
int withFileSizeLimit(rlim_t bytes, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(Sandbox, FailedWritesLeaveNothingBehind) {
  const std::string original = testing::claudeDesktopConfig();
  const std::string path = dir.write(".config/Claude/claude_desktop_config.json", original, 0644);
  const std::string folder = dir.path() + "/.config/Claude";

  // The backup cannot be written: that error, and the settings file untouched.
  int code = withFileSizeLimit(100, [] {
    Error err = write(row("claude-desktop"), P);
    return err && err.text().find("File too large") != std::string::npos ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(slurp(path), original);
  EXPECT_TRUE(onlyFiles(folder, {"claude_desktop_config.json"}));

  // With the backup in place, the temporary file cannot be written: the same.
  bool existed = false;
  ASSERT_FALSE(writeNewFile(path + ".tovra-backup", original, 0600, existed));
  code = withFileSizeLimit(original.size() + 10, [] {
    Error err = write(row("claude-desktop"), P);
    return err && err.text().find("File too large") != std::string::npos ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(slurp(path), original);
  EXPECT_TRUE(onlyFiles(folder, {"claude_desktop_config.json", "claude_desktop_config.json.tovra-backup"}));
}

TEST_F(Sandbox, WriteAtomicContract) {
  // Mode kept, new files 0600.
  const std::string kept = dir.write("kept.json", "old", 0640);
  ASSERT_FALSE(writeAtomic(kept, "new"));
  EXPECT_EQ(slurp(kept), "new");
  EXPECT_EQ(modeOf(kept), 0640u);
  ASSERT_FALSE(writeAtomic(dir.at("fresh.json"), "x"));
  EXPECT_EQ(modeOf(dir.at("fresh.json")), 0600u);
  {
    // The umask does not narrow the bits kept.
    mode_t old = ::umask(077);
    const std::string shared = dir.write("shared.json", "old", 0666);
    ::chmod(shared.c_str(), 0666);
    ASSERT_FALSE(writeAtomic(shared, "new"));
    EXPECT_EQ(modeOf(shared), 0666u);
    ::umask(old);
  }

  // Failures: no folder, the target is a folder, the caller's last check says no.
  EXPECT_TRUE(writeAtomic(dir.at("missing/x.json"), "x"));
  std::filesystem::create_directories(dir.at("folder.json/inside"));
  Error err = writeAtomic(dir.at("folder.json"), "x");
  EXPECT_TRUE(err);
  const Error stop("changed meanwhile");
  err = writeAtomic(kept, "newer", [&] { return stop; });
  EXPECT_TRUE(err.is(stop));
  EXPECT_EQ(slurp(kept), "new");
  EXPECT_TRUE(onlyFiles(dir.path(), {"folder.json", "fresh.json", "kept.json", "shared.json"}));

  // A linked settings file is replaced where it lives; the link stays a link.
  const std::string real = dir.write("dotfiles/settings.json", "old", 0644);
  ::symlink(real.c_str(), dir.at("link.json").c_str());
  ASSERT_FALSE(writeAtomic(dir.at("link.json"), "through the link"));
  struct stat st;
  ASSERT_EQ(::lstat(dir.at("link.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(slurp(real), "through the link");
  EXPECT_TRUE(onlyFiles(dir.at("dotfiles"), {"settings.json"}));

  // A link that leads to something other than a regular file is never followed into a rename:
  // as root, the same link to /dev/null would have replaced the device.
  const std::string fifo = dir.at("special/pipe");
  std::filesystem::create_directories(dir.at("special"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::symlink(fifo.c_str(), dir.at("to-fifo.json").c_str());
  EXPECT_EQ(writeAtomic(dir.at("to-fifo.json"), "x").text(),
            fifo + " is not a regular file, and tovra replaces only regular files.");
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(onlyFiles(dir.at("special"), {"pipe"}));

  // A new file is made whole, and what is there already is never replaced.
  bool existed = true;
  ASSERT_FALSE(writeNewFile(dir.at("backup"), "first", 0600, existed));
  EXPECT_FALSE(existed);
  EXPECT_EQ(modeOf(dir.at("backup")), 0600u);
  ASSERT_FALSE(writeNewFile(dir.at("backup"), "second", 0600, existed));
  EXPECT_TRUE(existed);
  EXPECT_EQ(slurp(dir.at("backup")), "first");
}

struct ownerAndMode {
  uid_t uid;
  gid_t gid;
  unsigned mode;
  bool operator==(const ownerAndMode&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ownerAndMode& o) {
  return os << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

ownerAndMode ownerAndModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777)};
}

// Runs `body` in a child process as the user uid with the groups given (the first its primary
// one), within a time limit; gives its exit code, and what it wrote to `said`.
int asUser(uid_t uid, const std::vector<gid_t>& groups, const std::function<int(std::string&)>& body,
           std::string& said) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    ::close(fds[0]);
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(groups[0]) != 0 || ::setuid(uid) != 0) ::_exit(90);
    std::string out;
    int code = body(out);
    if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(91);
    ::_exit(code);
  }
  ::close(fds[1]);
  said.clear();
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Gives the sandbox and everything in it to the user, as a home folder is.
void giveTree(const std::string& folder, uid_t uid, gid_t gid) {
  ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
  }
}

constexpr uid_t user = 4242;  // made-up ids: no account needs to exist for them
constexpr gid_t userGroup = 100, otherGroup = 5555;

// Run as root (an installer step, sudo), a rewrite leaves the user's file the user's, and what
// the router creates in the user's home belongs to the owner of the folder it is made in.
TEST_F(Sandbox, RootKeepsTheUsersOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files to made-up users";
  const std::string cursor = dir.write(".cursor/mcp.json", "{\"mcpServers\": {}}", 0640);
  giveTree(dir.path(), user, otherGroup);
  ASSERT_EQ(::chown(cursor.c_str(), user, userGroup), 0);

  std::string note;
  ASSERT_FALSE(write(row("cursor"), P, &note));
  EXPECT_EQ(ownerAndModeOf(cursor), (ownerAndMode{user, userGroup, 0640}));
  EXPECT_EQ(ownerAndModeOf(cursor + ".tovra-backup"), (ownerAndMode{user, userGroup, 0600}));
  EXPECT_EQ(note, "");

  // A new file and its folders: the owner and group of the folder they were made in.
  const std::string windsurf = dir.path() + "/.codeium/windsurf/mcp_config.json";
  ASSERT_FALSE(write(row("windsurf"), P, &note));
  EXPECT_EQ(ownerAndModeOf(windsurf), (ownerAndMode{user, otherGroup, 0600}));
  EXPECT_EQ(ownerAndModeOf(dir.path() + "/.codeium/windsurf"), (ownerAndMode{user, otherGroup, 0700}));
  EXPECT_EQ(ownerAndModeOf(dir.path() + "/.codeium"), (ownerAndMode{user, otherGroup, 0700}));
  EXPECT_EQ(note, "");
}

// Rewritten by its owner, a file keeps a group of the owner's; a group the owner is not in cannot
// be kept, and then the file's new group and others get no access they did not have, and the
// user is told.
TEST_F(Sandbox, AGroupThatCannotBeKeptGrantsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as made-up users";
  const std::string path = dir.path() + "/.cursor/mcp.json";
  struct testCase {
    std::vector<gid_t> groups;  // the writer's, its primary group first
    unsigned mode;
    ownerAndMode want;
    bool told;
  } cases[] = {
      {{userGroup}, 0640, {user, userGroup, 0600}, true},
      {{userGroup, otherGroup}, 0640, {user, otherGroup, 0640}, false},
      {{userGroup}, 0664, {user, userGroup, 0604}, true},
      {{userGroup}, 0606, {user, userGroup, 0600}, true},
      {{userGroup}, 0600, {user, userGroup, 0600}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << std::dec << ", groups " << c.groups.size());
    std::filesystem::remove_all(dir.path() + "/.cursor");
    dir.write(".cursor/mcp.json", "{\"mcpServers\": {}}", c.mode);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    giveTree(dir.path(), user, otherGroup);

    std::string note;
    int code = asUser(user, c.groups, [](std::string& out) { return write(row("cursor"), P, &out) ? 1 : 0; }, note);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(ownerAndModeOf(path), c.want);
    EXPECT_EQ(state(row("cursor"), P).State, "connected");
    const std::string told = path + " belonged to user 4242 and group 5555, which tovra could not keep: it now belongs "
                             "to user 4242 and group 100, with permissions 0" +
                             std::to_string(c.want.mode >> 6) + std::to_string((c.want.mode >> 3) & 7) +
                             std::to_string(c.want.mode & 7) + ", so that nobody gains access to it.";
    EXPECT_EQ(note, c.told ? told : "");
  }

  // The commands say so too, on a line of its own after the app's state.
  std::filesystem::remove_all(dir.path() + "/.cursor");
  dir.write(".cursor/mcp.json", R"({"mcpServers": {"tovra": {"command": "/x"}}})", 0640);
  giveTree(dir.path(), user, otherGroup);
  std::string out;
  ASSERT_EQ(asUser(user, {userGroup},
                   [](std::string& said) {
                     std::ostringstream text;
                     int code = disconnect({"cursor"}, text);
                     said = text.str();
                     return code;
                   },
                   out),
            0);
  EXPECT_EQ(out, "cursor: absent\ncursor: " + path +
                     " belonged to user 4242 and group 5555, which tovra could not keep: it now belongs to user 4242 "
                     "and group 100, with permissions 0600, so that nobody gains access to it.\n");
}

// A write killed between its temporary file and the rename leaves that file; the next write of
// the same settings file removes it once it is a minute old, and nothing else.
TEST_F(Sandbox, TemporaryFilesOfKilledWritesAreSwept) {
  const std::string path = dir.write(".config/Claude/claude_desktop_config.json", "{}", 0644);
  const std::string folder = dir.path() + "/.config/Claude";
  pid_t pid = ::fork();
  if (pid == 0) {
    (void)writeAtomic(path, R"({"mcpServers": {}})", [] {
      ::raise(SIGKILL);
      return Error();
    });
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> names = namesIn(folder);
  ASSERT_EQ(names.size(), 2u);
  const std::string stray = names[0];  // "." sorts before "c"
  ASSERT_EQ(stray.rfind(".claude_desktop_config.json.tovra-", 0), 0u) << stray;
  ASSERT_EQ(stray.size(), std::string(".claude_desktop_config.json.tovra-").size() + 16) << stray;
  EXPECT_EQ(slurp(folder + "/" + stray), R"({"mcpServers": {}})");

  const fileTime old = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
                       std::chrono::minutes(2);
  // Only names of the writer's own form go: a user's copies, however named, stay.
  const std::vector<std::string> kept = {
      ".claude_desktop_config.json.tovra-0123456789abcdef",   // a write going on now
      ".claude_desktop_config.json.20241217",                 // a user's dated copy
      ".claude_desktop_config.json.1234567890",
      ".claude_desktop_config.json.tovra-0123456789abcde",    // one hex digit short
      ".claude_desktop_config.json.tovra-0123456789abcdef0",  // one too many
      ".claude_desktop_config.json.tovra-0123456789ABCDEF",   // not the writer's digits
      ".claude_desktop_config.json.tovra-0123456789abcdeg",
      ".claude_desktop_config.json.tovra-",
      ".claude_desktop_config.json.tovra-0123456789abcdef.tmp",
      "claude_desktop_config.json.tovra-0123456789abcdef",    // no leading dot
      "..claude_desktop_config.json.tovra-0123456789abcdef",  // another file's temporary file
      ".claude_desktop_config.json.tovra-fedcba9876543210",   // a folder
  };
  for (const std::string& name : kept) {
    if (name == kept.back()) {
      std::filesystem::create_directory(folder + "/" + name);
    } else {
      dir.write(".config/Claude/" + name, "x");
    }
    if (name != kept.front()) {
      ASSERT_FALSE(setFileTimes(folder + "/" + name, old, old));
    }
  }
  ASSERT_FALSE(setFileTimes(folder + "/" + stray, old, old));

  ASSERT_FALSE(write(row("claude-desktop"), P));
  std::vector<std::string> want = kept;
  want.push_back("claude_desktop_config.json");
  want.push_back("claude_desktop_config.json.tovra-backup");
  EXPECT_TRUE(onlyFiles(folder, want));
}

// A process changing a settings file through the real write path is killed at random moments;
// the file is always either the old or the new content, whole, and reads as JSON, and the
// backup is either missing or whole.
TEST_F(Sandbox, KilledWritersNeverLeaveAPartialFile) {
  const agentClient& claude = row("claude-code");
  const std::string original = testing::claudeCodeState(40);  // already in the standard layout
  const std::string path = dir.write(".claude.json", original, 0644);
  const std::string backup = path + ".tovra-backup";
  std::string connected;
  ASSERT_FALSE(setJSONEntry(original, "mcpServers", stdioEntry(P), connected));
  std::string disconnected;
  ASSERT_FALSE(setJSONEntry(connected, "mcpServers", std::nullopt, disconnected));
  ASSERT_EQ(disconnected, original);

  // A writer that connects and disconnects until it is killed, telling the test through a pipe
  // when it starts and each time it has finished a change.
  struct writer {
    pid_t pid;
    int done;  // one byte at the start, then one per finished change
  };
  auto startWriter = [&]() -> writer {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, -1};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::write(fds[1], "s", 1) != 1) ::_exit(4);
      for (bool connect = true;; connect = !connect) {
        if (write(claude, connect ? P : "")) ::_exit(3);
        if (::write(fds[1], "x", 1) != 1) ::_exit(4);
      }
    }
    ::close(fds[1]);
    return {pid, fds[0]};
  };
  auto stop = [](const writer& w) {
    ::kill(w.pid, SIGKILL);
    int status = 0;
    ::waitpid(w.pid, &status, 0);
    ::close(w.done);
    return status;
  };
  auto waitChanges = [](const writer& w, int n) {
    char c;
    for (int k = 0; k < n; k++) {
      if (::read(w.done, &c, 1) != 1) return false;
    }
    return true;
  };

  // How long one change takes a forked writer here: the scale of the random moments (nothing
  // waits for it to pass, and nothing depends on it being short).
  writer probe = startWriter();
  ASSERT_GE(probe.pid, 0);
  ASSERT_TRUE(waitChanges(probe, 2));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitChanges(probe, 4));
  const long perChange =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count() / 4;
  stop(probe);
  ASSERT_FALSE(write(claude, ""));
  ASSERT_EQ(slurp(path), original);

  std::mt19937 rng(20240611);
  std::uniform_int_distribution<long> delay(0, std::clamp<long>(perChange, 100, 20000));
  std::uniform_int_distribution<int> changes(0, 2);
  int sawConnected = 0, sawOriginal = 0, sawBackup = 0;
  for (int i = 0; i < 200; i++) {
    // Now and then the backup goes (while the file is the original, so that the next backup is
    // the original again), so that making it is interrupted too.
    if (i % 3 == 0 && slurp(path) == original) std::filesystem::remove(backup);
    writer w = startWriter();
    ASSERT_GE(w.pid, 0);
    // Kill it some way into its first, second or third change.
    bool waited = waitChanges(w, 1 + changes(rng));
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    int status = stop(w);
    ASSERT_TRUE(waited && WIFSIGNALED(status)) << "the writer failed on its own, status " << status;

    const std::string now = slurp(path);
    ASSERT_TRUE(now == original || now == connected)
        << "partial or foreign content after kill " << i << ", " << now.size() << " bytes";
    std::vector<member> members;
    ASSERT_FALSE(readObject(now, members));
    (now == connected ? sawConnected : sawOriginal)++;
    ASSERT_EQ(modeOf(path), 0644u);
    if (exists(backup)) {
      ASSERT_TRUE(slurp(backup) == original) << "partial backup after kill " << i;
      ASSERT_EQ(modeOf(backup), 0600u);
      sawBackup++;
    }
    // A killed writer may leave its temporary file behind; it is never the settings file.
    for (const std::string& name : namesIn(dir.path())) {
      if (name == ".claude.json" || name == ".claude.json.tovra-backup") continue;
      ASSERT_EQ(name.rfind("..claude.json.tovra-", 0), 0u) << name;
      std::filesystem::remove(dir.path() + "/" + name);
    }
  }
  // The kills landed on both sides of the changes.
  EXPECT_GT(sawConnected, 0);
  EXPECT_GT(sawOriginal, 0);
  EXPECT_GT(sawBackup, 0);
}

// Claude Code through its own command line: a stand-in `claude` on the search path records its
// arguments and fails when told to.
class OwnCommand : public ::testing::Test {
 protected:
  OwnCommand() {
    bin.write("claude",
              "#!/bin/sh\n"
              "log=" + home.path() + "/calls\n"
              "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$log\"; done\n"
              "echo >> \"$log\"\n"
              "code=$(cat " + home.path() + "/$2.code 2>/dev/null || echo 0)\n"
              "if [ \"$code\" != 0 ]; then echo \"  it went wrong ($2)\"; echo ' badly  ' >&2; fi\n"
              "exit $code\n",
              0755);
  }
  std::string calls() {
    std::string s = home.read("calls");
    return s == "<missing>" ? "" : s;
  }
  void failWith(const std::string& subcommand, int code) { home.write(subcommand + ".code", std::to_string(code)); }
  void withEntry(const std::string& command) {
    home.write(".claude.json", "{\"numStartups\": 3, \"mcpServers\": {\"tovra\": {\"command\": \"" + command + "\"}}}");
  }

  tempDir home, bin;
  envScope noSandbox{clientsHomeVariable, std::nullopt};
  envScope homeVar{"HOME", home.path()};
  envScope path{"PATH", bin.path() + ":/usr/bin:/bin"};
  const agentClient& claude = row("claude-code");
  const std::string router = "/Users/ann b/.tovra/mcp/tovra-mcp";
  const std::string add = "[mcp][add][--scope][user][tovra][--][/Users/ann b/.tovra/mcp/tovra-mcp]\n";
  const std::string remove = "[mcp][remove][--scope][user][tovra]\n";
};

TEST_F(OwnCommand, ConnectRemovesAnExistingEntryFirst) {
  withEntry("/old/tovra-mcp");
  ASSERT_FALSE(write(claude, router));
  EXPECT_EQ(calls(), remove + add);
  // The settings file is the app's to change: the router did not touch it.
  EXPECT_FALSE(exists(home.at(".claude.json.tovra-backup")));
}

TEST_F(OwnCommand, ConnectIgnoresAFailedRemove) {
  withEntry(router);
  failWith("remove", 1);
  ASSERT_FALSE(write(claude, router));
  EXPECT_EQ(calls(), remove + add);
}

TEST_F(OwnCommand, ConnectWithoutEntryOnlyAdds) {
  ASSERT_FALSE(write(claude, router));
  EXPECT_EQ(calls(), add);
  EXPECT_FALSE(exists(home.at(".claude.json")));
}

TEST_F(OwnCommand, Failures) {
  failWith("add", 3);
  Error err = write(claude, router);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "Claude Code mcp add --scope user tovra -- /Users/ann b/.tovra/mcp/tovra-mcp: exit status 3: "
            "it went wrong (add)\n badly");

  withEntry(router);
  failWith("remove", 2);
  err = write(claude, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "Claude Code mcp remove --scope user tovra: exit status 2: it went wrong (remove)\n badly");
}

TEST_F(OwnCommand, Disconnect) {
  // Without an entry nothing runs; with one, only the remove command.
  ASSERT_FALSE(write(claude, ""));
  EXPECT_EQ(calls(), "");
  withEntry("/any/tovra-mcp");
  ASSERT_FALSE(write(claude, ""));
  EXPECT_EQ(calls(), remove);
}

TEST_F(OwnCommand, NotUsedInTheSandboxOrWithoutTheProgram) {
  {
    // The sandbox: the file in it is edited, and the program is never run.
    tempDir sandbox;
    envScope clientsHome(clientsHomeVariable, sandbox.path());
    EXPECT_FALSE(runOwnCommand(claude, router).handled);
    ASSERT_FALSE(write(claude, router));
    EXPECT_EQ(jsonEntryCommand(sandbox.read(".claude.json"), "mcpServers"), router);
    EXPECT_EQ(calls(), "");
  }
  {
    // No claude on the search path, or only in the working folder: the file is edited.
    tempDir empty;
    envScope noProgram("PATH", empty.path() + ":.:");
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(bin.path());
    ownCommandResult r = runOwnCommand(claude, router);
    std::filesystem::current_path(cwd);
    EXPECT_FALSE(r.handled);
    ASSERT_FALSE(write(claude, router));
    EXPECT_EQ(jsonEntryCommand(home.read(".claude.json"), "mcpServers"), router);
    EXPECT_EQ(calls(), "");
  }
  // Other rows have no command line of their own.
  EXPECT_FALSE(runOwnCommand(row("cursor"), router).handled);
}

}  // namespace
}  // namespace tovra
