#include "setup/codex_toml.h"

#include <gtest/gtest.h>

#include "setup/settings_fixtures.h"

namespace tovra {
namespace {

const std::string P = "/Users/ann/.tovra/mcp/tovra-mcp";
const std::string block = "[mcp_servers.tovra]\ncommand = '/Users/ann/.tovra/mcp/tovra-mcp'\nargs = []\n";

std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(CodexToml, BlockBounds) {
  using Lines = std::vector<std::string>;
  struct Case {
    Lines lines;
    long start, end;
  } cases[] = {
      {{}, -1, 0},
      {{"a = 1", "[x]"}, -1, 2},
      {{"[mcp_servers.tovra]", "command = 'x'"}, 0, 2},
      {{"[x]", "[mcp_servers.tovra]", "a = 1", "", "# c", "[y]", "[mcp_servers.tovra.env]"}, 1, 5},
      {{"[mcp_servers.tovra]", "[mcp_servers.tovra.env]", "A = 1", "[ mcp_servers . 'tovra' . x ]", "[z]"}, 0, 4},
      {{"  [ mcp_servers . \"tovra\" ]  # note", "a = 1", "  [other]"}, 0, 2},
      {{"[mcp_servers.tovra]\r", "a = 1\r", "[other]\r"}, 0, 2},
      // Not the router's table: other names, arrays of tables, something after the bracket.
      {{"[mcp_servers.tovra2]", "[mcp_servers.\"tovra\"x]", "[[mcp_servers.tovra]]", "[mcp_servers.tovra] x",
        "[servers.tovra]", "#[mcp_servers.tovra]", "[mcp_servers.'tovra\"]"},
       -1, 7},
  };
  for (const auto& c : cases) {
    auto [start, end] = tomlBlock(c.lines);
    EXPECT_EQ(start, c.start) << ::testing::PrintToString(c.lines);
    EXPECT_EQ(end, c.end) << ::testing::PrintToString(c.lines);
  }
}

TEST(CodexToml, EntryCommand) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {block, P},
      {crlf(block), P},
      {"[mcp_servers.tovra]\ncommand = 'C:\\tools\\r'\n", "C:\\tools\\r"},
      {"[mcp_servers.tovra]\ncommand = \"C:\\\\tools\\\\r \\u00e9 \\\"q\\\"\" # note\n", "C:\\tools\\r \xc3\xa9 \"q\""},
      {"[mcp_servers.tovra]\n  command=\"/a\"\ncommand = '/b'\n", "/a"},  // the first wins
      // A basic string that JSON cannot decode is passed over for the next command line.
      {"[mcp_servers.tovra]\ncommand = \"bad \\q\"\ncommand = '/next'\n", "/next"},
      {"[mcp_servers.tovra]\ncommand = \"\\U0001F600\"\n", ""},
      {"[mcp_servers.tovra]\n# command = '/commented'\nargs = []\n", ""},
      {"[mcp_servers.tovra]\nargs = []\n[mcp_servers.tovra.env]\ncommand = '/from-sub-table'\n", "/from-sub-table"},
      {"[mcp_servers.tovra]\nargs = []\n[other]\ncommand = '/other'\n", ""},
      {"command = '/before'\n[mcp_servers.tovra]\n", ""},
      {"[mcp_servers.tovra]\ncommand = '/with \xff byte'\n", "/with \xff byte"},
      {"[mcp_servers.tovra]\ncommand = '/open\n", ""},
      {"", ""},
      {testing::codexConfig(), "/old/tovra-mcp"},
  };
  for (const auto& c : cases) EXPECT_EQ(tomlEntryCommand(c.content), c.want) << c.content;
}

TEST(CodexToml, TomlString) {
  EXPECT_EQ(tomlString("/Users/ann/tovra-mcp"), "'/Users/ann/tovra-mcp'");
  EXPECT_EQ(tomlString("C:\\Program Files\\tovra"), "'C:\\Program Files\\tovra'");
  EXPECT_EQ(tomlString("/Users/o'neil/tovra-mcp"), "\"/Users/o'neil/tovra-mcp\"");
  EXPECT_EQ(tomlString("a\nb\\<&>\""), "\"a\\nb\\\\\\u003c\\u0026\\u003e\\\"\"");
  // What is written reads back.
  for (std::string p : {"/a b/c", "/o'neil\\x", "/x\"y", "/t\tab"}) {
    EXPECT_EQ(tomlEntryCommand(setTOMLEntry("", p)), p) << p;
  }
}

TEST(CodexToml, SetEntry) {
  struct Case {
    std::string name, in, path, want;
  } cases[] = {
      {"empty file", "", P, block},
      {"removing from empty", "", "", ""},
      {"trailing blank lines dropped", "model = \"x\"\n\n\n", P, "model = \"x\"\n\n" + block},
      {"no final newline", "model = \"x\"", P, "model = \"x\"\n\n" + block},
      {"only blank lines", "\n  \n\t\n", P, block},
      {"replace before another table", "[mcp_servers.tovra]\ncommand = '/old'\n[profiles.x]\nm = 1\n", P,
       block + "\n[profiles.x]\nm = 1\n"},
      {"replace keeps what follows after blank lines and comments go with the block",
       "a = 1\n\n[mcp_servers.tovra]\ncommand = '/old'\n\n# about x\n[x]\n", P, "a = 1\n\n" + block + "\n[x]\n"},
      {"odd header replaced by the canonical one", "[ mcp_servers . \"tovra\" ] # note\ncommand = \"/old\"\n", P,
       block},
      {"sub-table goes with the table",
       "[mcp_servers.tovra]\ncommand = '/old'\n[mcp_servers.tovra.env]\nX = \"1\"\n\n[z]\n", "", "[z]\n"},
      {"removing joins before and after",
       "a = 1\n\n[mcp_servers.tovra]\ncommand = '/old'\n\n[z]\nb = 2\n", "", "a = 1\n\n[z]\nb = 2\n"},
      {"removing the last table", "a = 1\n\n[mcp_servers.tovra]\ncommand = '/old'\n", "", "a = 1\n"},
      {"removing without a table adds the final newline", "a = 1", "", "a = 1\n"},
      {"removing without a table keeps the rest", "a = 1\n\n\n# end\n", "", "a = 1\n\n\n# end\n"},
      {"path with a quote", "", "/Users/o'neil/tovra-mcp",
       "[mcp_servers.tovra]\ncommand = \"/Users/o'neil/tovra-mcp\"\nargs = []\n"},
      {"crlf file", crlf("model = \"x\"\n[mcp_servers.tovra]\ncommand = '/old'\n"), P,
       crlf("model = \"x\"\n" + block)},
      {"crlf added", crlf("model = \"x\"\n"), P, crlf("model = \"x\"\n\n" + block)},
      {"mixed endings become crlf", "a = 1\r\nb = 2\nc = 3", "", crlf("a = 1\nb = 2\nc = 3\n")},
      {"lone carriage returns stay", "a = 1\r[x]\n", "", "a = 1\r[x]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(setTOMLEntry(c.in, c.path), c.want) << c.name;
}

TEST(CodexToml, RealFile) {
  const std::string original = testing::codexConfig();
  const std::string replaced = setTOMLEntry(original, P);
  EXPECT_EQ(replaced,
            "# Codex settings\n"
            "model = \"gpt-5\"\n"
            "approval_policy = \"on-request\"\n"
            "\n"
            "[mcp_servers.context7]\n"
            "command = \"npx\"\n"
            "args = [\"-y\", \"@upstash/context7-mcp\"]\n"
            "\n" +
                block +
                "\n"
                "[profiles.fast]\n"
                "model = \"gpt-5-mini\"\n");
  EXPECT_EQ(tomlEntryCommand(replaced), P);
  EXPECT_EQ(setTOMLEntry(replaced, P), replaced);  // setting again changes nothing

  const std::string removed = setTOMLEntry(replaced, "");
  EXPECT_EQ(removed,
            "# Codex settings\n"
            "model = \"gpt-5\"\n"
            "approval_policy = \"on-request\"\n"
            "\n"
            "[mcp_servers.context7]\n"
            "command = \"npx\"\n"
            "args = [\"-y\", \"@upstash/context7-mcp\"]\n"
            "\n"
            "[profiles.fast]\n"
            "model = \"gpt-5-mini\"\n");
  EXPECT_EQ(tomlEntryCommand(removed), "");
  EXPECT_EQ(setTOMLEntry(removed, ""), removed);

  // The same file with CRLF keeps CRLF on every line, the router's included.
  EXPECT_EQ(setTOMLEntry(crlf(original), P), crlf(replaced));
  EXPECT_EQ(tomlEntryCommand(crlf(original)), "/old/tovra-mcp");
}

}  // namespace
}  // namespace tovra
