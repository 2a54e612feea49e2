// The sixteen-bytes-at-a-time check must pass exactly the texts that the byte-at-a-time one
// passes, and end each value where it ends.
#include "json/quick_check.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/bytes.h"
#include "json/scan.h"

namespace tovra {
namespace {

// Compares offsets, not just yes or no: the two sides must stop at the same byte, and refuse the
// same texts by both giving npos.
void expectSame(std::string_view text) {
  // Both sides start from the same nesting depth, so a difference in how they count levels from a
  // deep start shows too.
  for (int depth : {0, 498}) {
    EXPECT_EQ(json::quick::valueEnd(text, 0, depth), json::detail::validValueEnd(text, 0, depth)) << depth;
  }
  EXPECT_EQ(json::quick::spaceEnd(text, 0), json::detail::skipSpace(text, 0));
  // The string walks are compared only where a string opens. The test for empty comes first
  // because text[0] must not be read from an empty view.
  if (!text.empty() && text[0] == '"') {
    EXPECT_EQ(json::quick::stringEnd(text, 0), json::detail::validStringEnd(text, 0));
  }
}

TEST(quickCheck, AgreesOnEdgeCases) {
  // Strings of 16 and 17 plain bytes fill one block exactly and pass it by one. The byte \x1f is
  // the highest that JSON forbids unescaped in a string, one below the blank.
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
    SCOPED_TRACE(t);
    expectSame(t);
  }
}

TEST(quickCheck, AgreesOnMutationsOfAnIndentedDocument) {
  const std::string doc =
      "{\n  \"format\": 1,\n  \"tools\": [\n    {\n      \"name\": \"describe_model\",\n      \"description\": "
      "\"Describes "
      "a model file: its networks and, for each node, its name, id and states \\u00e9 \\\"quoted\\\".\",\n      "
      "\"inputSchema\": {\n        \"type\": \"object\",\n        \"properties\": {\n          \"path\": {\n           "
      " "
      "\"type\": \"string\"\n          }\n        },\n        \"required\": [\n          \"path\"\n        ]\n      "
      "},\n"
      "      \"long\": true,\n      \"n\": -12.5e+3\n    }\n  ]\n}\n";
  ASSERT_NE(json::quick::valueEnd(doc, 0, 0), std::string_view::npos);
  expectSame(doc);
  // Punctuation, pieces of numbers, literals and escapes, and bytes at the limits: a raw \x1f ends
  // a string as invalid, while \x7f may stand in it.
  const std::string alphabet = "{}[]:,\" \n\t\\u0e-.+tfnabc\x01\x10\x1f\x7f\xc3\xff";
  std::mt19937 rng(20261218);
  for (int round = 0; round < 20000; round++) {
    std::string t = doc;
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; edits--) {
      // Taken from the current size, as earlier edits may have made the text longer or shorter.
      size_t at = rng() % t.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: t[at] = c; break;
        case 1: t.insert(at, 1, c); break;
        // Takes out one to four bytes; erase stops at the end of the text, so a place near the end
        // is fine.
        default: t.erase(at, 1 + rng() % 4); break;
      }
      if (t.empty()) t = "x";
    }
    SCOPED_TRACE(t);
    expectSame(t);
    // These starts often land inside a string or a number, where both sides must still give the
    // same end or the same refusal.
    for (size_t from : {t.size() / 3, t.size() / 2}) {
      EXPECT_EQ(json::quick::valueEnd(t, from, 1), json::detail::validValueEnd(t, from, 1));
    }
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tovra
