#include "setup/codex_toml.h"

#include <gtest/gtest.h>

#include "setup/codex_toml_check.h"

#include "setup/settings_fixtures.h"

namespace tovra {
namespace {

const std::string P = "/Users/ann/.tovra/mcp/tovra-mcp";
const std::string block = "[mcp_servers.tovra]\ncommand = '/Users/ann/.tovra/mcp/tovra-mcp'\nargs = []\n";
const std::string linuxBlock =
    block + "env_vars = [\"DISPLAY\", \"WAYLAND_DISPLAY\", \"XAUTHORITY\", \"XDG_RUNTIME_DIR\", \"DBUS_SESSION_BUS_ADDRESS\"]\n";
const std::vector<std::string>& macForm = codexDialogVariables().Mac;
const std::vector<std::string>& linuxForm = codexDialogVariables().Linux;

std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(CodexToml, BlockBounds) {
  using textLines = std::vector<std::string>;
  struct testCase {
    textLines lines;
    long start, end;
  } cases[] = {
      {{}, -1, 0},
      {{"a = 1", "[x]"}, -1, 2},
      {{"[mcp_servers.tovra]", "command = 'x'"}, 0, 2},
      {{"[x]", "[mcp_servers.tovra]", "a = 1", "", "# c", "[y]", "[mcp_servers.tovra.env]"}, 1, 3},
      // The block ends with its last key line: blank and comment lines after it belong to what
      // follows, wherever they are; those between its keys and above a sub-table of its own are
      // the block's.
      {{"[mcp_servers.tovra]", "# own", "[mcp_servers.tovra.env]", "# mine", "", "  # x's", "#", "[x]"}, 0, 3},
      {{"[mcp_servers.tovra]", "# x's", "[x]"}, 0, 1},
      {{"[mcp_servers.tovra]", "a = 1", "# end"}, 0, 2},
      {{"[mcp_servers.tovra]", "a = 1", "", "# [mcp_servers.old]", "# key = 'secret'", ""}, 0, 2},
      {{"[mcp_servers.tovra]", "# note", "a = 1", "", "b = 2", "", "# end"}, 0, 5},
      // A value over several lines is the block's, whatever its lines look like.
      {{"[mcp_servers.tovra]", "args = [", "  # an argument", "", "  \"a\",", "]", "# after"}, 0, 6},
      {{"[mcp_servers.tovra]", "doc = \"\"\"", "# in the text", "", "\"\"\"", "# after"}, 0, 5},
      {{"[mcp_servers.tovra]", "doc = '''", "# in the text", "'''''", "# after"}, 0, 4},
      {{"[mcp_servers.tovra]", R"(doc = """\"")", "# in the text", R"(""" # end)", "# after"}, 0, 4},
      {{"[mcp_servers.tovra]", "env = { A = [", "  1 ] }", "# after"}, 0, 3},
      {{"[mcp_servers.tovra]", R"(a = "[ # \" {" # [)", "# after"}, 0, 2},
      {{"[mcp_servers.tovra]", "a = '[' # '''", "# after"}, 0, 2},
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

// The command is read as Codex reads the file: whatever form the table takes, and nothing from a
// file that is not valid TOML, since Codex then reads nothing either.
TEST(CodexToml, EntryCommand) {
  struct testCase {
    std::string content, want;
  } cases[] = {
      {block, P},
      {crlf(block), P},
      {linuxBlock, P},
      {"[mcp_servers.tovra]\ncommand = 'C:\\tools\\r'\n", "C:\\tools\\r"},
      {"[mcp_servers.tovra]\ncommand = \"C:\\\\tools \\u00e9 \\U0001F600 \\\"q\\\"\" # note\n",
       "C:\\tools \xc3\xa9 \xf0\x9f\x98\x80 \"q\""},
      {"[ mcp_servers . \"tovra\" ] # note\ncommand = '/odd'\n", "/odd"},
      // A non-ASCII character after a line-ending backslash (the parser asks whether it is a space).
      {"note = \"\"\"\\\n  \xc3\xa9t\xc3\xa9\"\"\"\n" + block, P},
      // Forms a line reader does not see: an inline table, dotted keys.
      {"[mcp_servers]\ntovra = { command = \"/old\", args = [] }\n", "/old"},
      {"mcp_servers.tovra.command = \"/dotted\"\n", "/dotted"},
      // A line of the table that starts with "[" does not end it.
      {"[mcp_servers.tovra]\nargs = [\n  [\"a\"],\n]\ncommand = '/after'\n", "/after"},
      // The header's text inside a string is no table.
      {"notes = \"\"\"\n[mcp_servers.tovra]\ncommand = '/in-string'\n\"\"\"\n", ""},
      {"[mcp_servers.tovra]\n# command = '/commented'\nargs = []\n", ""},
      {"[mcp_servers.tovra]\nargs = []\n[mcp_servers.tovra.env]\ncommand = '/from-sub-table'\n", ""},
      {"[mcp_servers.tovra]\ncommand = ['/a']\n", ""},
      {"[mcp_servers.tovra]\nargs = []\n[other]\ncommand = '/other'\n", ""},
      // Not valid TOML: a key twice, a bad escape, a byte that is not UTF-8, a table twice.
      {"[mcp_servers.tovra]\n  command=\"/a\"\ncommand = '/b'\n", ""},
      {"[mcp_servers.tovra]\ncommand = \"bad \\q\"\n", ""},
      {"[mcp_servers.tovra]\ncommand = '/with \xff byte'\n", ""},
      {"[mcp_servers]\ntovra = { command = \"/old\" }\n\n[mcp_servers.tovra]\ncommand = '/appended'\n", ""},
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
  // A literal string holds no control character but the tab; the others, DEL too, are escaped.
  EXPECT_EQ(tomlString("/t\tab"), "'/t\tab'");
  EXPECT_EQ(tomlString("/c\rr\x01"), "\"/c\\rr\\u0001\"");
  EXPECT_EQ(tomlString("/d\x7f"), "\"/d\\u007f\"");
  // What is written reads back, in both forms of the table.
  for (std::string p : {"/a b/c", "/o'neil\\x", "/x\"y", "/t\tab", "/c\rr", "/d\x7f", "/\xc3\xa9'''\"\"\""}) {
    EXPECT_EQ(tomlEntryCommand(setTOMLEntry("", p, macForm)), p) << p;
    EXPECT_EQ(tomlEntryCommand(tomlTable(p, linuxForm)), p) << p;
  }
}

TEST(CodexToml, SetEntry) {
  struct testCase {
    std::string name, in, path, want;
  } cases[] = {
      {"empty file", "", P, block},
      {"removing from empty", "", "", ""},
      {"trailing blank lines dropped", "model = \"x\"\n\n\n", P, "model = \"x\"\n\n" + block},
      {"no final newline", "model = \"x\"", P, "model = \"x\"\n\n" + block},
      {"only blank lines", "\n  \n\t\n", P, block},
      {"replace before another table", "[mcp_servers.tovra]\ncommand = '/old'\n[profiles.x]\nm = 1\n", P,
       block + "\n[profiles.x]\nm = 1\n"},
      {"replace: blank lines go with the block, the comment above the next table stays with it",
       "a = 1\n\n[mcp_servers.tovra]\ncommand = '/old'\n\n# about x\n#\n[x]\n", P,
       "a = 1\n\n" + block + "\n# about x\n#\n[x]\n"},
      {"remove: the comment above the next table stays with it",
       "a = 1\n\n[mcp_servers.tovra]\ncommand = '/old'\n# about x\n[x]\n", "", "a = 1\n\n# about x\n[x]\n"},
      {"odd header replaced by the canonical one", "[ mcp_servers . \"tovra\" ] # note\ncommand = \"/old\"\n", P,
       block},
      {"sub-table goes with the table",
       "[mcp_servers.tovra]\ncommand = '/old'\n[mcp_servers.tovra.env]\nX = \"1\"\n\n[z]\n", "", "[z]\n"},
      {"removing joins before and after",
       "a = 1\n\n[mcp_servers.tovra]\ncommand = '/old'\n\n[z]\nb = 2\n", "", "a = 1\n\n[z]\nb = 2\n"},
      {"removing the last table", "a = 1\n\n[mcp_servers.tovra]\ncommand = '/old'\n", "", "a = 1\n"},
      {"removing without a table adds the final newline", "a = 1", "", "a = 1\n"},
      {"removing without a table keeps the rest", "a = 1\n\n\n# end\n", "", "a = 1\n\n\n# end\n"},
      // Comment lines after the table's last key are the user's: a table commented out stays.
      {"adding: comments after the table stay", "[mcp_servers.tovra]\ncommand = '/old'\n\n# [mcp_servers.old]\n# k = 1\n",
       P, block + "\n# [mcp_servers.old]\n# k = 1\n"},
      {"removing: comments after the table stay", "a = 1\n\n[mcp_servers.tovra]\ncommand = '/old'\n\n\n# kept\n\n# too\n",
       "", "a = 1\n\n# kept\n\n# too\n"},
      {"adding: comments right after the table stay", "[mcp_servers.tovra]\ncommand = '/old'\n# kept\n[x]\n", P,
       block + "\n# kept\n[x]\n"},
      {"comments between the table's keys go with it", "[mcp_servers.tovra]\n# old\ncommand = '/old'\n", "", ""},
      {"a multi-line value is the table's", "[mcp_servers.tovra]\nargs = [\n  # old\n  \"a\",\n]\n# kept\n", "",
       "# kept\n"},
      {"path with a quote", "", "/Users/o'neil/tovra-mcp",
       "[mcp_servers.tovra]\ncommand = \"/Users/o'neil/tovra-mcp\"\nargs = []\n"},
      {"crlf file", crlf("model = \"x\"\n[mcp_servers.tovra]\ncommand = '/old'\n"), P,
       crlf("model = \"x\"\n" + block)},
      {"crlf added", crlf("model = \"x\"\n"), P, crlf("model = \"x\"\n\n" + block)},
      {"mixed endings become crlf", "a = 1\r\nb = 2\nc = 3", "", crlf("a = 1\nb = 2\nc = 3\n")},
      {"lone carriage returns stay", "a = 1\r[x]\n", "", "a = 1\r[x]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(setTOMLEntry(c.in, c.path, macForm), c.want) << c.name;
}

// The last check before a Codex file is written: every comment line outside the router's table,
// in its order, is still in the text to be written.
TEST(CodexToml, LostCommentLine) {
  const std::string original = "# top\na = 1\n[mcp_servers.tovra]\n# the router's own\ncommand = '/old'\n\n# after\n#\n";
  struct testCase {
    std::string name, content, edited;
    long want;
  } cases[] = {
      {"all there", original, "# top\na = 1\n# after\n#\n", 0},
      {"all there, moved apart", original, "# top\n\nb = 2\n# after\nc = 3\n#\n", 0},
      {"the table's own comment may go", original, "# top\na = 1\n" + block + "\n# after\n#\n", 0},
      {"the first one gone", original, "a = 1\n# after\n#\n", 1},
      {"one after the table gone", original, "# top\na = 1\n" + block + "#\n", 7},
      {"the last one gone", original, "# top\na = 1\n# after\n", 8},
      {"changed", original, "# top\na = 1\n# after!\n#\n", 7},
      {"out of order", "# one\n# two\n", "# two\n# one\n", 2},
      {"twice, kept once", "# same\nx = 1\n# same\n", "# same\nx = 1\n", 3},
      {"crlf on one side", crlf("# c\nx = 1\n"), "# c\nx = 1\n", 0},
      {"crlf on the other side", "# c\nx = 1\n", crlf("# c\nx = 1\n"), 0},
      {"no comments", "a = 1\n", "", 0},
      {"a last comment ending in carriage returns", "a = 1\n# c\r\r", "a = 1\n# c\r\r\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(lostCommentLine(c.content, c.edited), c.want) << c.name;
}

// On Linux the table names the session's variables a dialog needs, so that Codex passes them on;
// the table is still read as the router's, and removing it takes the whole of it.
TEST(CodexToml, LinuxForm) {
  EXPECT_EQ(here(codexDialogVariables()), linuxForm);
  EXPECT_TRUE(macForm.empty());
  EXPECT_EQ(tomlTable(P, linuxForm), linuxBlock);
  EXPECT_EQ(tomlTable(P, macForm), block);

  const std::string before = "a = 1\n\n" + block + "\n[x]\n";
  const std::string upgraded = setTOMLEntry(before, P, linuxForm);
  EXPECT_EQ(upgraded, "a = 1\n\n" + linuxBlock + "\n[x]\n");
  EXPECT_EQ(tomlEntryCommand(upgraded), P);
  EXPECT_EQ(setTOMLEntry(upgraded, P, linuxForm), upgraded);
  EXPECT_EQ(setTOMLEntry(upgraded, "", linuxForm), "a = 1\n\n[x]\n");
  EXPECT_EQ(setTOMLEntry(upgraded, P, macForm), before);
}

TEST(CodexToml, RealFile) {
  const std::string original = testing::codexConfig();
  const std::string replaced = setTOMLEntry(original, P, macForm);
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
  EXPECT_EQ(setTOMLEntry(replaced, P, macForm), replaced);  // setting again changes nothing

  const std::string removed = setTOMLEntry(replaced, "", macForm);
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
  EXPECT_EQ(setTOMLEntry(removed, "", macForm), removed);

  // The same file with CRLF keeps CRLF on every line, the router's included.
  EXPECT_EQ(setTOMLEntry(crlf(original), P, macForm), crlf(replaced));
  EXPECT_EQ(tomlEntryCommand(crlf(original)), "/old/tovra-mcp");
}

// The line edit is written only when Codex reads the result as asked with every other setting
// as it was; the files of the reproductions below broke Codex's settings before.
TEST(CodexToml, CheckedEdit) {
  const std::string inlineOld = "[mcp_servers]\ntovra = { command = \"/old\", args = [] }\n";
  const std::string dotted = "model = \"x\"\nmcp_servers.tovra.command = \"/old\"\n";
  const std::string bracketLine = "[mcp_servers.tovra]\ncommand = \"/old\"\nargs = [\n  [\"a\"],\n]\n";
  const std::string inString = "notes = \"\"\"\n[mcp_servers.tovra]\n\"\"\"\n";
  // The header's text in a string with a line after it that starts with "[": the edit would
  // parse, but with the note changed and no table.
  const std::string inStringParses = "notes = \"\"\"\n[mcp_servers.tovra]\n[x]\n\"\"\"\n";
  // A table whose string holds a line that starts with "[": the edit would turn the rest of the
  // string into a table of its own.
  const std::string spills = "[mcp_servers.tovra]\ncommand = \"/old\"\ndoc = \"\"\"\n[fake]\nz = '''\"\"\"\nw = 1 # '''\n";
  const std::string subTableApart = "[mcp_servers.tovra]\ncommand = '/old'\n\n[x]\n\n[mcp_servers.tovra.env]\nA = \"1\"\n";
  const std::string invalid = "model = \"x\"\nmodel = \"y\"\n[mcp_servers.tovra]\ncommand = '/old'\n";
  const std::string commentedOut = "model = \"x\"\n\n[mcp_servers.tovra]\ncommand = '/old'\nargs = []\n\n"
                                   "# [mcp_servers.search]\n# command = \"npx\"\n# env = { API_KEY = \"sk-123\" }\n";

  const std::string notValid = "the file would not be valid TOML after the change (";
  const std::string notAsWritten = "Codex would not read the router's table from the changed file as tovra writes it";
  const std::string stillThere = "Codex would still find mcp_servers.tovra in the changed file";
  struct testCase {
    std::string name, content, path;
    tomlEdit::verdict verdict;
    long line;
    std::string why;  // its start
  } cases[] = {
      {"inline table, adding", inlineOld, P, tomlEdit::refuse, 2, notValid},
      {"inline table, removing", inlineOld, "", tomlEdit::refuse, 2, stillThere},
      {"dotted key, adding", dotted, P, tomlEdit::refuse, 2, notValid},
      {"dotted key, removing", dotted, "", tomlEdit::refuse, 2, stillThere},
      {"line starting with [, adding", bracketLine, P, tomlEdit::refuse, 1, notValid},
      {"line starting with [, removing", bracketLine, "", tomlEdit::refuse, 1, notValid},
      {"header in a string, adding", inString, P, tomlEdit::refuse, 2, notValid},
      {"header in a string, removing: there is no table to remove", inString, "", tomlEdit::keep, 0, ""},
      {"header in a string that would parse, adding", inStringParses, P, tomlEdit::refuse, 2, notAsWritten},
      {"header in a string that would parse, removing", inStringParses, "", tomlEdit::keep, 0, ""},
      {"other settings would change", spills, P, tomlEdit::refuse, 1, "other settings in the file would change"},
      {"a sub-table elsewhere, adding", subTableApart, P, tomlEdit::refuse, 1, notAsWritten},
      {"a sub-table elsewhere, removing", subTableApart, "", tomlEdit::refuse, 1, stillThere},
      {"not a table, adding", "model = \"x\"\nmcp_servers.tovra = \"/old\"\n", P, tomlEdit::refuse, 2, notValid},
      {"not a table, removing", "model = \"x\"\nmcp_servers.tovra = \"/old\"\n", "", tomlEdit::refuse, 2, stillThere},
      {"not valid before", invalid, P, tomlEdit::refuse, 2, "the file is not valid TOML (Error while parsing"},
      {"not valid before, removing", invalid, "", tomlEdit::refuse, 2, "the file is not valid TOML ("},
      {"a path TOML cannot hold", "model = \"x\"\n", "/bad\xff", tomlEdit::refuse, 2, notValid},
      {"a path TOML cannot hold, as a basic string", "", "/bad'\xff", tomlEdit::refuse, 1, notAsWritten},
      {"empty file", "", P, tomlEdit::write, 0, ""},
      {"removing from a file without the table", "a = 1", "", tomlEdit::write, 0, ""},
      {"the real file", testing::codexConfig(), P, tomlEdit::write, 0, ""},
      {"the real file, removing", testing::codexConfig(), "", tomlEdit::write, 0, ""},
      {"the last server removed with its servers table", "a = 1\n[mcp_servers.tovra]\ncommand = '/old'\n", "",
       tomlEdit::write, 0, ""},
      {"an explicit servers table kept", "[mcp_servers]\n\n" + block, "", tomlEdit::write, 0, ""},
      {"comments and crlf", crlf("# c\n[mcp_servers.tovra]\ncommand = '/old'\n# x's\n[x]\n"), P, tomlEdit::write, 0,
       ""},
      {"a server commented out after the table", commentedOut, P, tomlEdit::write, 0, ""},
      {"a server commented out after the table, removing", commentedOut, "", tomlEdit::write, 0, ""},
  };
  for (const auto& c : cases) {
    for (const auto* form : {&macForm, &linuxForm}) {
      SCOPED_TRACE(c.name + (form->empty() ? " (macOS)" : " (Linux)"));
      tomlEdit e = editTOMLEntry(c.content, c.path, *form);
      EXPECT_EQ(e.result, c.verdict) << e.why;
      EXPECT_EQ(e.line, c.line);
      EXPECT_EQ(e.why.substr(0, c.why.size()), c.why) << e.why;
      if (c.verdict == tomlEdit::write) {
        EXPECT_EQ(e.text, setTOMLEntry(c.content, c.path, *form));
        EXPECT_EQ(tomlEntryCommand(e.text), c.path);
        EXPECT_EQ(lostCommentLine(c.content, e.text), 0);
      } else {
        EXPECT_EQ(e.text, "");
      }
    }
  }

  // A table already as asked, in a form the line edit does not see, is kept; the Linux form asks
  // for more than the macOS one, so there the table is rewritten, or refused when it cannot be.
  const std::string macInline = "[mcp_servers]\ntovra = { command = '" + P + "', args = [] }\n";
  EXPECT_EQ(editTOMLEntry(macInline, P, macForm).result, tomlEdit::keep);
  EXPECT_EQ(editTOMLEntry(macInline, P, linuxForm).result, tomlEdit::refuse);
  EXPECT_EQ(editTOMLEntry(block, P, linuxForm).text, linuxBlock);
}

}  // namespace
}  // namespace tovra
