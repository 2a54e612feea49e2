#include "setup/settings_json.h"

#include <gtest/gtest.h>

#include "setup/clients_table.h"
#include "setup/settings_fixtures.h"

namespace tovra {
namespace {

using testing::sameOutsideEntry;

TEST(JsonComments, Strip) {
  struct testCase {
    std::string in, want;
  } cases[] = {
      {"{\"a\": 1} // note\n", "{\"a\": 1} \n"},
      {"{\"a\": 1} // note\r\n}", "{\"a\": 1} \n}"},  // the carriage return belongs to the comment
      {"{/* x */\"a\": 1}", "{\"a\": 1}"},
      {"{/* multi\nline */}", "{}"},
      {"{\"url\": \"http://x/*y*/\"}", "{\"url\": \"http://x/*y*/\"}"},
      {"{\"q\": \"a\\\"//b\"}", "{\"q\": \"a\\\"//b\"}"},   // an escaped quote does not end the string
      {"{\"q\": \"a\\\\\"// c\n}", "{\"q\": \"a\\\\\"\n}"},  // an escaped backslash does
      {"{\"a\": 1 // to the end", "{\"a\": 1 "},
      {"{\"a\": 1 /* unterminated", "{\"a\": 1 "},
      {"{\"a\": [1, 2,],}", "{\"a\": [1, 2,],}"},  // trailing commas are not comments
      {"/ /*/ x */", "/ "},  // the "*/" must come after the "/*"
      {"\"unterminated // string", "\"unterminated // string"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripJSONComments(c.in), c.want) << c.in;
    EXPECT_EQ(hasJSONComments(c.in), c.in != c.want) << c.in;
  }
}

TEST(JsonComments, TrailingCommasAsTheAppsThatAllowCommentsReadThem) {
  struct testCase {
    std::string in, want;
  } cases[] = {
      {"{\"a\": [1, 2,],}", "{\"a\": [1, 2 ] }"},
      {"{\"a\": 1,\n  \r\n}", "{\"a\": 1 \n  \r\n}"},  // white space between keeps its lines
      {"{\"a\": \",}\", \"b\": \"\\\",]\"}", "{\"a\": \",}\", \"b\": \"\\\",]\"}"},  // inside strings
      {"[1,,]", "[1, ]"},  // only the last: the first is still an error for the reader
      {"{\"a\": 1}", "{\"a\": 1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(blankTrailingCommas(c.in), c.want) << c.in;
}

TEST(JsonDocument, ReadObject) {
  struct testCase {
    std::string in;
    std::vector<std::pair<std::string, std::string>> want;
    std::string err;  // empty: no error; "*": any syntax error
  } cases[] = {
      {"", {}, ""},
      {" \n\t\r\n", {}, ""},
      {"{}", {}, ""},
      {"\n{ \"a\" : 1.50 , \"b\":\t[ 1,2 ] }\n\n", {{"a", "1.50"}, {"b", "[ 1,2 ]"}}, ""},
      {R"({"a":1,"a":{"x" : "\u00e9"}})", {{"a", "1"}, {"a", R"({"x" : "\u00e9"})"}}, ""},
      {R"({"\u00e9t\u00e9":"<&>"})", {{"\xc3\xa9t\xc3\xa9", R"("<&>")"}}, ""},
      {"[1, 2]", {}, "not a JSON object"},
      {"[1,", {}, "not a JSON object"},  // the first token decides
      {"42", {}, "not a JSON object"},
      {"\"text\"", {}, "not a JSON object"},
      {"true", {}, "not a JSON object"},
      {"null", {}, "not a JSON object"},
      {"{} {}", {}, "text after the JSON object"},
      {"{}x", {}, "text after the JSON object"},
      {"{\"a\":1}\n]", {}, "text after the JSON object"},
      {"{\"a\":1,}", {}, "*"},
      {"{\"a\" 1}", {}, "*"},
      {"{\"a\":1", {}, "*"},
      {"{\"a\":1 \"b\":2}", {}, "*"},
      {"{\"a\":tru}", {}, "*"},
      {"tru", {}, "*"},
      {"\"open", {}, "*"},
      {"}", {}, "*"},
  };
  for (const auto& c : cases) {
    std::vector<member> got;
    Error err = readObject(c.in, got);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << c.in << ": " << err.text();
      ASSERT_EQ(got.size(), c.want.size()) << c.in;
      for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].key, c.want[i].first) << c.in;
        EXPECT_EQ(got[i].value, c.want[i].second) << c.in;
      }
    } else if (c.err == "*") {
      ASSERT_TRUE(err) << c.in;
      EXPECT_NE(err.text(), "not a JSON object") << c.in;
      EXPECT_NE(err.text(), "text after the JSON object") << c.in;
    } else {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err.text(), c.err) << c.in;
    }
  }
}

TEST(JsonDocument, WriteObjectLayout) {
  EXPECT_EQ(writeObject({}), "{}");
  EXPECT_EQ(writeObject({}, "    "), "{}");
  std::vector<member> m = {
      {"plain", "1.50"},
      {"a<b>&\xc3\xa9", R"("keep \u00e9 <&> as written")"},
      {"nested", R"({ "x":[ ], "y" :{}, "z":[1, {"q" : "a,b:{c}"} ] , "n":-0.0e+1})"},
  };
  const std::string want = R"({
  "plain": 1.50,
  "a\u003cb\u003e\u0026é": "keep \u00e9 <&> as written",
  "nested": {
    "x": [],
    "y": {},
    "z": [
      1,
      {
        "q": "a,b:{c}"
      }
    ],
    "n": -0.0e+1
  }
})";
  EXPECT_EQ(writeObject(m), want);
  EXPECT_EQ(writeObject({{"k", "[1]"}}, "  "), "{\n    \"k\": [\n      1\n    ]\n  }");
  // A value that is not JSON is carried as it is.
  EXPECT_EQ(writeObject({{"k", "{oops"}}), "{\n  \"k\": {oops\n}");
}

const std::string routerPath = "/Users/ann/.tovra/mcp/tovra-mcp";

std::string set(std::string_view content, std::string_view key, bool add, const std::string& path = routerPath) {
  std::string out;
  std::optional<json::Value> entry;
  if (add) entry = stdioEntry(path);
  Error err = setJSONEntry(content, key, entry, out);
  EXPECT_FALSE(err) << err.text();
  return out;
}

TEST(JsonDocument, NewDocumentHoldsOnlyTheEntry) {
  const std::string want = R"({
  "mcpServers": {
    "tovra": {
      "command": "/Users/ann/.tovra/mcp/tovra-mcp",
      "args": []
    }
  }
}
)";
  EXPECT_EQ(set("", "mcpServers", true), want);
  EXPECT_EQ(set("  \n", "mcpServers", true), want);
  EXPECT_EQ(set("{}", "mcpServers", true), want);
}

TEST(JsonDocument, ClaudeDesktopAddReplaceRemove) {
  const std::string original = testing::claudeDesktopConfig();
  std::string added = set(original, "mcpServers", true);
  const std::string want = R"({
  "mcpServers": {
    "filesystem": {
      "command": "npx",
      "args": [
        "-y",
        "@modelcontextprotocol/server-filesystem",
        "/Users/ann/Desktop"
      ]
    },
    "weather": {
      "command": "/usr/local/bin/weather",
      "args": [],
      "env": {
        "API_KEY": "abc\u0026def"
      }
    },
    "tovra": {
      "command": "/Users/ann/.tovra/mcp/tovra-mcp",
      "args": []
    }
  },
  "globalShortcut": "Ctrl+Space"
}
)";
  EXPECT_EQ(added, want);
  EXPECT_TRUE(sameOutsideEntry(original, added, "mcpServers"));
  EXPECT_EQ(jsonEntryCommand(added, "mcpServers"), routerPath);

  // Updating keeps the entry's place; removing gives the original back, byte for byte, since it
  // was already in the standard layout.
  std::string moved = set(added, "mcpServers", true, "/opt/other/tovra-mcp");
  EXPECT_EQ(moved.find("\"tovra\""), added.find("\"tovra\""));
  EXPECT_EQ(jsonEntryCommand(moved, "mcpServers"), "/opt/other/tovra-mcp");
  EXPECT_EQ(set(moved, "mcpServers", false), original);
}

TEST(JsonDocument, RemovingWhatIsNotThereChangesNothing) {
  const std::string odd = "{\"mcpServers\":{\"x\":{\"command\":\"y\"}},\t\"z\" : 1}";
  EXPECT_EQ(set(odd, "mcpServers", false), odd);
  EXPECT_EQ(set(odd, "servers", false), odd);
  EXPECT_EQ(set("", "mcpServers", false), "");
  // Removing the only server leaves the key holding an empty object.
  std::string only = set("{\"mcpServers\": {\"tovra\": {\"command\": \"x\"}}, \"a\": 1}", "mcpServers", false);
  EXPECT_EQ(only, "{\n  \"mcpServers\": {},\n  \"a\": 1\n}\n");
}

TEST(JsonDocument, ErrorsAndDuplicates) {
  std::string out;
  Error err = setJSONEntry(R"({"mcpServers": null})", "mcpServers", stdioEntry(routerPath), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "mcpServers: not a JSON object");
  err = setJSONEntry(R"({"mcpServers": [1]})", "mcpServers", std::nullopt, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "mcpServers: not a JSON object");
  err = setJSONEntry("[]", "mcpServers", stdioEntry(routerPath), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "not a JSON object");
  err = setJSONEntry("{} {}", "mcpServers", stdioEntry(routerPath), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "text after the JSON object");

  // Two members with the key: the last, which the app reads, is edited; the first is only
  // re-indented. Within it the last "tovra" is replaced in its place and the earlier one goes.
  std::string doubled = R"({"mcpServers": {"a": 1}, "x": 2, "mcpServers": {"tovra": {"command": "old"}, "b": 1, "tovra": 5}})";
  EXPECT_EQ(set(doubled, "mcpServers", true), R"({
  "mcpServers": {
    "a": 1
  },
  "x": 2,
  "mcpServers": {
    "b": 1,
    "tovra": {
      "command": "/Users/ann/.tovra/mcp/tovra-mcp",
      "args": []
    }
  }
}
)");
}

// Apps read their settings with JSON.parse, which keeps the last of members with one name: the
// router reads, sets and removes that one, and leaves no other "tovra" behind.
TEST(JsonDocument, DuplicateEntriesAsTheAppReadsThem) {
  const std::string twice = R"({"mcpServers": {"tovra": {"command": "/first"}, "x": 1, "\u0074ovra": {"command": "/read"}}})";
  EXPECT_EQ(jsonEntryCommand(twice, "mcpServers"), "/read");
  const std::string added = set(twice, "mcpServers", true);
  EXPECT_EQ(added, "{\n  \"mcpServers\": {\n    \"x\": 1,\n    \"\\u0074ovra\": {\n      \"command\": \"" + routerPath +
                       "\",\n      \"args\": []\n    }\n  }\n}\n");
  EXPECT_EQ(jsonEntryCommand(added, "mcpServers"), routerPath);
  EXPECT_EQ(set(added, "mcpServers", true), added);
  const std::string removed = set(twice, "mcpServers", false);
  EXPECT_EQ(removed, "{\n  \"mcpServers\": {\n    \"x\": 1\n  }\n}\n");
  EXPECT_EQ(jsonEntryCommand(removed, "mcpServers"), "");
  // Three of them, the last without a usable command: that one is what the app has.
  EXPECT_EQ(jsonEntryCommand(R"({"mcpServers": {"tovra": {"command": "/a"}, "tovra": {"command": "/b"}, "tovra": 1}})",
                             "mcpServers"),
            "");
  EXPECT_EQ(set(R"({"mcpServers": {"tovra": 1, "tovra": 2, "tovra": 3}})", "mcpServers", false),
            "{\n  \"mcpServers\": {}\n}\n");
}

TEST(JsonDocument, NamesAndValuesKeepTheirText) {
  // Escapes stay as written, in names as in values, and so do numbers and HTML characters.
  const std::string in =
      R"({"caf\u00e9": {"n": 1.50, "s": "caf\u00e9 <b>&amp;", "big": 123456789012345678901234567890, "e": 1E+2},)"
      R"( "mcpServers": {"s\u00e9rver": {"command": "\/bin\/x", "args": ["\u00e9"]}}})";
  std::string out = set(in, "mcpServers", true);
  EXPECT_EQ(out, R"({
  "caf\u00e9": {
    "n": 1.50,
    "s": "caf\u00e9 <b>&amp;",
    "big": 123456789012345678901234567890,
    "e": 1E+2
  },
  "mcpServers": {
    "s\u00e9rver": {
      "command": "\/bin\/x",
      "args": [
        "\u00e9"
      ]
    },
    "tovra": {
      "command": "/Users/ann/.tovra/mcp/tovra-mcp",
      "args": []
    }
  }
}
)");
  EXPECT_TRUE(sameOutsideEntry(in, out, "mcpServers"));

  // Names that decode alike stay apart: an app that reads lone surrogates (JavaScript does)
  // sees two settings, and so does the file after the change.
  struct testCase {
    std::string name;
  } names[] = {{R"("a\ud800")"}, {R"("a\udbff")"}, {R"("\u003c\/x")"}, {R"("<\/x")"}, {"\"raw \xff byte\""},
               {R"("\"q\" \t")"}};
  for (const auto& n : names) {
    const std::string doc = "{" + n.name + ": 1, \"mcpServers\": {" + n.name + ": {\"command\": \"/x\"}}}";
    const std::string changed = set(doc, "mcpServers", true);
    EXPECT_EQ(changed, "{\n  " + n.name + ": 1,\n  \"mcpServers\": {\n    " + n.name +
                           ": {\n      \"command\": \"/x\"\n    },\n    \"tovra\": {\n      \"command\": \"" + routerPath +
                           "\",\n      \"args\": []\n    }\n  }\n}\n")
        << n.name;
    std::vector<member> members;
    ASSERT_FALSE(readObject(changed, members));
    EXPECT_EQ(members[0].rawKey, n.name);
  }
}

// An app may keep bytes that are not UTF-8 in its strings (a path in a legacy encoding); they are
// the app's, and must come back as they were, not as replacement characters.
TEST(JsonDocument, BytesThatAreNotUTF8KeepTheirText) {
  const std::string in = "{\"recent\": [\"/home/j\xe9r\xf4me\", {\"x\": \"\xff\\\"\"}],\n"
                         " \"mcpServers\": {\"old\": {\"command\": \"/opt/\xe9\", \"args\": []}}}";
  std::string added, removed;
  ASSERT_FALSE(setJSONEntry(in, "mcpServers", stdioEntry(routerPath), added));
  EXPECT_EQ(added,
            "{\n"
            "  \"recent\": [\n"
            "    \"/home/j\xe9r\xf4me\",\n"
            "    {\n"
            "      \"x\": \"\xff\\\"\"\n"
            "    }\n"
            "  ],\n"
            "  \"mcpServers\": {\n"
            "    \"old\": {\n"
            "      \"command\": \"/opt/\xe9\",\n"
            "      \"args\": []\n"
            "    },\n"
            "    \"tovra\": {\n"
            "      \"command\": \"/Users/ann/.tovra/mcp/tovra-mcp\",\n"
            "      \"args\": []\n"
            "    }\n"
            "  }\n"
            "}\n");
  ASSERT_FALSE(setJSONEntry(added, "mcpServers", std::nullopt, removed));
  EXPECT_NE(removed.find("\"/home/j\xe9r\xf4me\""), std::string::npos);
  EXPECT_NE(removed.find("\"/opt/\xe9\""), std::string::npos);
  EXPECT_EQ(removed.find("\\ufffd"), std::string::npos);
}

// Real-looking files of several apps: after adding and after removing, everything but the
// router's entry keeps its text; the result is in the two-space layout; a file already in that
// layout comes back byte for byte when the entry is removed again.
TEST(JsonDocument, AppFilesSurviveAddAndRemove) {
  struct testCase {
    std::string name, content, key;
    entryBuilder build;
    bool standardLayout;
  } cases[] = {
      {"claude desktop", testing::claudeDesktopConfig(), "mcpServers", stdioEntry, true},
      {"claude code", testing::claudeCodeState(), "mcpServers", stdioEntry, true},
      {"claude code without servers", testing::claudeCodeStateWithoutServers(), "mcpServers", stdioEntry, false},
      {"vscode", testing::vscodeConfig(), "servers", vscodeEntry, false},
      {"cursor tabs", testing::cursorConfigTabs(), "mcpServers", stdioEntry, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string added, removed;
    ASSERT_FALSE(setJSONEntry(c.content, c.key, c.build(routerPath), added));
    EXPECT_TRUE(sameOutsideEntry(c.content, added, c.key));
    EXPECT_TRUE(testing::standardLayout(added));
    EXPECT_EQ(jsonEntryCommand(added, c.key), routerPath);

    ASSERT_FALSE(setJSONEntry(added, c.key, std::nullopt, removed));
    EXPECT_TRUE(sameOutsideEntry(c.content, removed, c.key));
    EXPECT_EQ(jsonEntryCommand(removed, c.key), "");
    if (c.standardLayout) {
      EXPECT_EQ(removed, c.content);
    }
  }
  // VS Code's entry has "type" first.
  std::string out;
  ASSERT_FALSE(setJSONEntry(testing::vscodeConfig(), "servers", vscodeEntry(routerPath), out));
  EXPECT_NE(out.find("    \"tovra\": {\n      \"type\": \"stdio\",\n      \"command\": "), std::string::npos);
}

TEST(JsonDocument, EntryCommand) {
  struct testCase {
    std::string content, want;
  } cases[] = {
      {R"({"mcpServers": {"tovra": {"command": "/a/tovra-mcp"}}})", "/a/tovra-mcp"},
      {R"({"mcpServers": {"tovra": {"command": ["/a/b", "-x"]}}})", "/a/b"},
      {R"({"mcpServers": {"tovra": {"command": []}}})", ""},
      {R"({"mcpServers": {"tovra": {"command": 7}}})", ""},
      {R"({"mcpServers": {"tovra": {"command": ["/a", 1]}}})", ""},
      {R"({"mcpServers": {"tovra": {"COMMAND": "/upper"}}})", "/upper"},
      {R"({"mcpServers": {"tovra": {"command": "/exact", "Command": "/later"}}})", "/later"},
      {R"({"mcpServers": {"tovra": {"commands": "/no"}}})", ""},
      {R"({"mcpServers": {"tovra": "text"}})", ""},
      // Of several "tovra" members and several key members, the app reads the last.
      {R"({"mcpServers": {"tovra": 1, "tovra": {"command": "/second"}}})", "/second"},
      {R"({"mcpServers": {"tovra": {"command": "/first"}, "tovra": {"command": "/second"}}})", "/second"},
      {R"({"mcpServers": {"tovra": {"command": "/first"}, "tovra": 1}})", ""},
      {R"({"mcpServers": {"x": 1}, "mcpServers": {"tovra": {"command": "/k2"}}})", "/k2"},
      {R"({"mcpServers": {"tovra": {"command": "/k1"}}, "mcpServers": {"x": 1}})", ""},
      {R"({"mcpServers": null, "mcpServers": {"tovra": {"command": "/k2"}}})", "/k2"},
      {R"({"mcpServers": {"tovra": {"command": "/k1"}}, "mcpServers": null})", ""},
      {R"({"servers": {"tovra": {"command": "/other-key"}}})", ""},
      {"// Zed settings\n{\n  /* servers */\n  \"mcpServers\": {\"tovra\": {\"command\": \"/c\"}}\n}\n", "/c"},
      {"{\"mcpServers\": {\"tovra\": {\"command\": \"/c\"}},}", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonEntryCommand(c.content, "mcpServers"), c.want) << c.content;
  EXPECT_EQ(jsonEntryCommand(testing::zedSettings(true), "context_servers"), "/Users/ann/.tovra/mcp/tovra-mcp");
  EXPECT_EQ(jsonEntryCommand(testing::zedSettings(false), "context_servers"), "");
}

}  // namespace
}  // namespace tovra
