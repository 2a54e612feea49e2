// The small readers and writers behind the commands: versions, id lists, one-line names, the
// JSON answer writer and the entry's two forms.
#include <gtest/gtest.h>

#include <sstream>

#include "setup/commands.h"
#include "setup/install.h"
#include "setup/installer.h"

namespace tovra {
namespace {

// A version is exactly three runs of digits joined by dots: 007 reads as 7, while a sign, space,
// prefix, suffix, empty part or number too large to hold fails the whole text. Failing rows leave
// the three numbers at 0, and they are not compared.
TEST(Versions, ParseVersion) {
  struct testCase {
    std::string text;
    bool ok;
    int64_t major = 0, minor = 0, patch = 0;
  } cases[] = {
      {"0.1.0", true, 0, 1, 0},
      {"10.20.30", true, 10, 20, 30},
      {"007.0.1", true, 7, 0, 1},
      {"", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1.2.3-beta", false},
      {"-1.2.3", false},
      {"1..3", false},
      {"1.2.", false},
      {"1.2.x", false},
      {" 1.2.3", false},
      {"v1.2.3", false},
      {"1.2.99999999999999999999", false},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parseVersion(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    // A rejected text has no numbers, and reading through the empty optional would be undefined
    // behaviour.
    if (!v) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
  }
}

// Parts compare as numbers from the left, so 0.10.0 beats 0.9.0 and 2.0.0 loses to 10.0.0. A text
// that does not parse is not newer than anything here, and a valid version beats it.
TEST(Versions, NewerVersion) {
  struct testCase {
    std::string a, b;
    bool newer;
  } cases[] = {
      {"0.2.0", "0.1.0", true},   {"0.1.1", "0.1.0", true},  {"1.0.0", "0.9.9", true},  {"0.10.0", "0.9.0", true},
      {"0.1.0", "0.1.0", false},  {"0.1.0", "0.1.1", false}, {"0.0.9", "0.1.0", false}, {"2.0.0", "10.0.0", false},
      {"0.1.0", "", true},        {"0.0.1", "garbage", true}, {"", "0.1.0", false},     {"0.1.0-beta", "0.0.1", false},
      {"x", "y", false},
  };
  for (const testCase& c : cases) {
    EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " over " << c.b;
  }
}

// Order and case survive. Only the blanks around a name and the empty pieces go, so Cursor and
// cursor stay two entries and "a b" stays one.
TEST(Words, Ids) {
  EXPECT_EQ(ids(""), std::vector<std::string>{});
  EXPECT_EQ(ids(" , ,,\t"), std::vector<std::string>{});
  EXPECT_EQ(ids("cursor"), std::vector<std::string>{"cursor"});
  EXPECT_EQ(ids(" Cursor ,zed,,cursor , a b "), (std::vector<std::string>{"Cursor", "zed", "cursor", "a b"}));
}

TEST(Words, OneLine) {
  EXPECT_EQ(oneLine("Claude Desktop"), "Claude Desktop");
  EXPECT_EQ(oneLine("  LM\n\tStudio \r\n"), "LM Studio");
  EXPECT_EQ(oneLine(" \n "), "");
}

TEST(Answers, WriteJSONToWritesTheWholeAnswerOrTheError) {
  std::ostringstream out;
  json::Value v = json::Value::object();
  // Members come out in the order they were set, b before a, and <&> is written unescaped, unlike
  // the entry's JSON below.
  v.set("b", "<&>").set("a", json::Value::array());
  writeJSONTo(out, v);
  EXPECT_EQ(out.str(), "{\n  \"b\": \"<&>\",\n  \"a\": []\n}\n");

  // A value that cannot be encoded gives the compact error object.
  out.str("");
  json::Value bad = json::Value::object();
  bad.set("n", json::Value::number("1x"));
  writeJSONTo(out, bad);
  EXPECT_EQ(out.str(), "{\"error\":\"json: invalid number literal \\\"1x\\\"\"}\n");
}

TEST(Answers, EntryTexts) {
  entryForms e = entryTexts("/Users/ana/.tovra/mcp/tovra-mcp");
  EXPECT_EQ(e.JSON,
            "{\n  \"mcpServers\": {\n    \"tovra\": {\n      \"command\": \"/Users/ana/.tovra/mcp/tovra-mcp\",\n"
            "      \"args\": []\n    }\n  }\n}");
  EXPECT_EQ(e.TOML, "[mcp_servers.tovra]\ncommand = '/Users/ana/.tovra/mcp/tovra-mcp'\nargs = []\n");
  e = entryTexts("/a'b/<c>");
  EXPECT_NE(e.JSON.find("\"command\": \"/a'b/\\u003cc\\u003e\""), std::string::npos) << e.JSON;
  EXPECT_EQ(e.TOML, "[mcp_servers.tovra]\ncommand = \"/a'b/\\u003cc\\u003e\"\nargs = []\n");
}

}  // namespace
}  // namespace tovra
