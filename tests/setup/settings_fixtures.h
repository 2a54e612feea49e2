// Real-looking settings files of the AI apps, and checks that a changed file kept everything but
// the router's entry.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tovra::testing {

// Claude Desktop's file in the two-space layout, with two servers and another setting.
std::string claudeDesktopConfig();
// A large Claude Code state file (~/.claude.json) in the two-space layout: nested project
// state, history, numbers such as 1.50 and 1e-7, escapes such as \u00e9, a few servers.
std::string claudeCodeState(int projects = 300);
// The same kind of file written by hand, with its own spacing and no "mcpServers".
std::string claudeCodeStateWithoutServers();
// VS Code's mcp.json, tab-indented, with "servers" and "inputs".
std::string vscodeConfig();
// Cursor's mcp.json, tab-indented.
std::string cursorConfigTabs();
// Zed's settings.json with line and block comments; with or without the router's entry.
std::string zedSettings(bool withEntry);
// Codex's config.toml (LF), with quoted headers and sub-tables around the router's table.
std::string codexConfig();

// Every member outside the router's entry kept its text (white space aside) and its place; the
// top-level member `key` may have been added at the end.
::testing::AssertionResult sameOutsideEntry(std::string_view before, std::string_view after, std::string_view key);
// The text is the standard two-space layout of its own JSON, with one newline at the end.
bool standardLayout(std::string_view text);

}  // namespace tovra::testing
