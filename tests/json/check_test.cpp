// The check without output, which passes white space and strings many bytes at a time, must pass
// exactly the texts that the reader reads, and end each value where it ends.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/bytes.h"
#include "json/json.h"
#include "json/scan.h"

namespace tovra {
namespace {

void expectSame(std::string_view text) {
  json::Value v;
  // parse returns an error that is true on failure, hence the negation; a text that both refuse
  // counts as agreement.
  EXPECT_EQ(json::valid(text), !json::parse(text, v));
  EXPECT_EQ(json::detail::spaceEnd(text, 0), json::detail::skipSpace(text, 0));
  // Where a value is found, it is the value that the reader reads there.
  for (size_t from : {size_t{0}, text.size() / 3, text.size() / 2}) {
    // Starts at a third and at half of the text often fall inside a token, so finding no value
    // there is no failure. An empty text gives 0 three times, so the start never passes the end.
    size_t end = json::detail::validValueEnd(text, from, 1);
    if (end == std::string_view::npos) continue;
    // The end is an offset into the whole text, not a length, so the start is taken off. In "[1
    // 2]" the start 5 / 3 = 1 gives the end 2 and the piece "1", which must parse although the
    // whole text does not.
    size_t at = json::detail::spaceEnd(text, from);
    EXPECT_FALSE(json::parse(text.substr(at, end - at), v)) << from;
  }
}

TEST(JsonCheck, AgreesWithTheReaderOnEdgeCases) {
  const char* texts[] = {
      "",
      " ",
      "\n\t\r  \n                          x",
      "                                ",
      R"("")",
      R"("a")",
      R"("sixteen bytes...")",
      R"("seventeen bytes..")",
      R"("a fairly long string of plain text, then a \"quote\" and \\")",
      "\"control \x01 byte inside a long enough string\"",
      "\"unit separator \x1f inside a long string\"",
      "\"last byte below a blank, sixteen in: \x1f\"",
      "\"tab\tinside\"",
      "\"\xff\xfe high bytes and UTF-8 \xc3\xa9\"",
      R"("\u00e9\uD83D\uDE00\/\b\f\n\r\t")",
      R"("\u00g0")",
      R"("\x")",
      "\"cut escape \\",
      "\"unterminated",
      R"("\u12")",
      "{\n  \"a\": [\n    1,\n    2.5e-3,\n    true,\n    null\n  ],\n  \"b\": {\"c\": \"d\"}\n}",
      "{ }",
      "[ ]",
      "{\"a\":1,}",
      "[1,]",
      "[1 2]",
      "{\"a\" 1}",
      "{1:2}",
      "-",
      "01",
      "1.",
      "1e",
      "tru",
      "nul",
      "falsey",
      "[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]",
      "{\"a\":{\"b\":{\"c\":[]}}}",
  };
  for (const char* t : texts) {
    // A failure inside expectSame names only the helper's line; the trace adds the text that
    // caused it.
    SCOPED_TRACE(t);
    expectSame(t);
  }
}

TEST(JsonCheck, AgreesWithTheReaderOnMutationsOfAnIndentedDocument) {
  const std::string doc =
      "{\n  \"format\": 1,\n  \"tools\": [\n    {\n      \"name\": \"describe_model\",\n      \"description\": "
      "\"Describes "
      "a model file: its networks and, for each node, its name, id and states \\u00e9 \\\"quoted\\\".\",\n      "
      "\"inputSchema\": {\n        \"type\": \"object\",\n        \"properties\": {\n          \"path\": {\n           "
      " "
      "\"type\": \"string\"\n          }\n        },\n        \"required\": [\n          \"path\"\n        ]\n      "
      "},\n"
      "      \"long\": true,\n      \"n\": -12.5e+3\n    }\n  ]\n}\n";
  // Were the starting document refused, nearly all its mutations would be too, and agreement would
  // prove little.
  ASSERT_TRUE(json::valid(doc));
  expectSame(doc);
  const std::string alphabet = "{}[]:,\" \n\t\\u0e-.+tfnabc\x01\x10\x1f\x7f\xc3\xff";
  // The fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(20261218);
  for (int round = 0; round < 20000; round++) {
    std::string t = doc;
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; edits--) {
      size_t at = rng() % t.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: t[at] = c; break;
        case 1: t.insert(at, 1, c); break;
        default: t.erase(at, 1 + rng() % 4); break;
      }
      // An empty text would make the next edit's remainder by t.size() divide by zero.
      if (t.empty()) t.push_back('x');
    }
    SCOPED_TRACE(t);
    expectSame(t);
    // EXPECT does not stop the test, so this ends it at the first mutation that differs.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tovra
