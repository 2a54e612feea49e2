#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tovra::json {
namespace {

Value parsed(std::string_view text) {
  Value v;
  Error err = parse(text, v);
  EXPECT_FALSE(err) << text << ": " << err.text();
  return v;
}

TEST(JsonEncode, StringEscapes) {
  struct testCase {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"plain", true, "\"plain\""},
      {"a<b>&c", true, "\"a\\u003cb\\u003e\\u0026c\""},
      {"a<b>&c", false, "\"a<b>&c\""},
      {"q\"b\\s/", true, "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f\x01\x1f", true, "\"\\n\\r\\t\\b\\f\\u0001\\u001f\""},
      {"line\u2028para\u2029", true, "\"line\\u2028para\\u2029\""},
      {"line\u2028", false, "\"line\\u2028\""},
      {"bad\xff\xfe.", true, "\"bad\\ufffd\\ufffd.\""},
      {"\xe2\x82", true, "\"\\ufffd\\ufffd\""},      // truncated sequence: each byte replaced
      {"\xed\xa0\x80", true, "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate encoded in UTF-8
      {"é€😀", true, "\"é€😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteString(c.in, c.html), c.want) << c.in;
}

// Strings are checked sixteen or eight bytes at a time while the bytes are plain: every kind of
// byte that ends a plain run, at every place in two blocks and in the tails after them, reads,
// compacts and encodes the same.
TEST(JsonStrings, EveryKindOfByteAtEveryPlaceInAWord) {
  struct testCase {
    std::string text;     // as written inside a JSON string
    std::string decoded;  // what it reads as
    std::string compact;  // what compacting (with the HTML escapes) writes
    std::string quoted;   // how the decoded text is written again
  } cases[] = {
      {"\\\"", "\"", "\\\"", "\\\""},
      {"\\\\", "\\", "\\\\", "\\\\"},
      {"\\n", "\n", "\\n", "\\n"},
      {"\\u0041", "A", "\\u0041", "A"},
      {"<", "<", "\\u003c", "\\u003c"},
      {">", ">", "\\u003e", "\\u003e"},
      {"&", "&", "\\u0026", "\\u0026"},
      {"\x7f", "\x7f", "\x7f", "\x7f"},
      {"é", "é", "é", "é"},
      {"\xe2\x80\xa8", "\xe2\x80\xa8", "\\u2028", "\\u2028"},
      {"\xff", "\xef\xbf\xbd", "\\ufffd", "\xef\xbf\xbd"},
      {"\\/", "/", "\\/", "/"},
      {"\\t\\b\\f\\r", "\t\b\f\r", "\\t\\b\\f\\r", "\\t\\b\\f\\r"},
      {"\\u001f", "\x1f", "\\u001f", "\\u001f"},
      {"\\u001F", "\x1f", "\\u001F", "\\u001f"},
      {"\\u000a", "\n", "\\u000a", "\\n"},
      {"\\u0022", "\"", "\\u0022", "\\\""},
      {"\\u003c\\u003e\\u0026", "<>&", "\\u003c\\u003e\\u0026", "\\u003c\\u003e\\u0026"},
      {"\\u00e9", "é", "\\u00e9", "é"},
      {"\\u2028", "\xe2\x80\xa8", "\\u2028", "\\u2028"},
      {"\\ud83d\\ude00", "😀", "\\ud83d\\ude00", "😀"},
      {"\\ud83d", "\xef\xbf\xbd", "\\ud83d", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    for (size_t at = 0; at <= 33; at++) {
      std::string before(at, 'a'), after(35 - at, 'b');
      std::string text = "\"" + before + c.text + after + "\"";
      SCOPED_TRACE(text);
      Value v;
      ASSERT_FALSE(parse(text, v));
      EXPECT_EQ(v.str(), before + c.decoded + after);
      EXPECT_TRUE(valid(text));
      std::string out;
      ASSERT_FALSE(compact(text, out));
      EXPECT_EQ(out, "\"" + before + c.compact + after + "\"");
      // The form that passes compact text on as it is gives the same bytes, and a view of the
      // text itself exactly when they are the text's own.
      std::string buf;
      std::string_view same = compacted(text, buf);
      EXPECT_EQ(same, out);
      EXPECT_EQ(same.data() == text.data(), out == text);
      EXPECT_EQ(quoteString(v.str(), true), "\"" + before + c.quoted + after + "\"");
      // A literal is written as it stands exactly when it is what the writer writes for its text.
      EXPECT_EQ(literalAsQuoted(text), c.text == c.quoted);
      std::vector<RawMember> ms;
      std::string object = "{\"k\":" + text + ",\"z\":1}";
      // The walk that checks a value finds it compact exactly when compacting keeps it.
      for (std::string_view value : {std::string_view(text), std::string_view(object)}) {
        bool asIs = false;
        EXPECT_EQ(detail::compactValueEnd(value, 0, 0, asIs), value.size());
        EXPECT_EQ(asIs, c.text == c.compact);
      }
      ASSERT_FALSE(membersOfValid(object, ms));
      ASSERT_EQ(ms.size(), 2u);
      EXPECT_EQ(ms[0].value, text);
      EXPECT_EQ(ms[1].value, "1");
    }
  }
  // White space between tokens goes, and only that, also where a string must change as well.
  for (std::string_view text : {" { \"a\" : [1, 2 ] ,\n\"b\":\"x y\"}\t", "[1,\"<\", \"\xff\"]", "\"x y\" ",
                                "{\"a\":[1,{\"b\":null}] }", "[true, false]", " {}"}) {
    std::string out, buf;
    ASSERT_FALSE(compact(text, out)) << text;
    EXPECT_EQ(compacted(text, buf), out) << text;
    // The walk stops where the value ends; up to there, it finds what compacting finds.
    bool asIs = false;
    size_t end = detail::compactValueEnd(text, 0, 0, asIs);
    ASSERT_NE(end, std::string_view::npos) << text;
    std::string_view value = text.substr(0, end);
    EXPECT_EQ(asIs, compacted(value, buf).data() == value.data()) << text;
    EXPECT_EQ(asIs, text.front() == '"') << text;
  }
  // Not literals, or not whole ones.
  for (std::string_view text :
       {"", "\"", "abc", "\"abc", "\"a\"b\"", " \"a\"", "\"a\\\"", "\"\\x\"", "\"\\u12\"", "\"\x01\""}) {
    EXPECT_FALSE(literalAsQuoted(text)) << text;
  }
  EXPECT_TRUE(literalAsQuoted("\"\""));
  EXPECT_TRUE(literalAsQuoted("\"<>\"", false));
  // A control byte or the end of the text, wherever it falls, makes the string invalid.
  for (size_t at = 0; at <= 33; at++) {
    std::string before(at, 'a'), after(35 - at, 'b');
    for (const std::string& bad : {"\"" + before + "\x01" + after + "\"", "\"" + before + "\x1f" + after + "\"",
                                    "\"" + before + after}) {
      Value v;
      EXPECT_TRUE(parse(bad, v)) << at;
      EXPECT_FALSE(valid(bad)) << at;
    }
  }
}

TEST(JsonEncode, MapsSortRecordsKeepOrderRawCompacts) {
  Value m = Value::map();
  m.set("jsonrpc", "2.0").set("id", Value::raw(" 7 ")).set("result", Value::object());
  EXPECT_EQ(encode(m), R"({"id":7,"jsonrpc":"2.0","result":{}})");

  Value rec = Value::object();
  rec.set("z", 1).set("a", true).set("m", nullptr);
  EXPECT_EQ(encode(rec), R"({"z":1,"a":true,"m":null})");

  // Raw values: white space out, strings untouched apart from the HTML escapes.
  Value r = Value::raw("{ \"a\" : [1, 2.50, \"x < y\" , {\"\\u00e9\": null}] }");
  EXPECT_EQ(encode(r), R"({"a":[1,2.50,"x \u003c y",{"\u00e9":null}]})");
  EXPECT_EQ(encode(r, noHTML()), R"({"a":[1,2.50,"x < y",{"\u00e9":null}]})");
  EXPECT_EQ(encode(Value::raw("")), "null");
  // Raw strings come out as valid UTF-8 whatever they held.
  EXPECT_EQ(encode(Value::raw("[\"a\xff\xe2\x80\xa8\"]")), "[\"a\\ufffd\\u2028\"]");
  EXPECT_EQ(encode(parsed("\"\xc3\xa9\xc3\"")), "\"é\\ufffd\"");

  std::string out;
  EXPECT_TRUE(encode(Value::raw("{bad"), out));
  EXPECT_TRUE(encode(Value(std::nan("")), out));

  Value nums = Value::array({1, -2, 2.5, 1e21, 1e-7, Value::number("1.50")});
  EXPECT_EQ(encode(nums), "[1,-2,2.5,1e+21,1e-7,1.50]");
}

TEST(JsonEncode, Indentation) {
  Value rec = Value::object();
  rec.set("format", 1).set("tools", Value::array()).set("empty", Value::object());
  rec.set("schema", Value::raw(R"({"type":"object","properties":{"a":{"type":"string"}}})"));
  std::string want = R"({
  "format": 1,
  "tools": [],
  "empty": {},
  "schema": {
    "type": "object",
    "properties": {
      "a": {
        "type": "string"
      }
    }
  }
})";
  EXPECT_EQ(encode(rec, indented()), want);
  std::string out;
  ASSERT_FALSE(indent("[1,{\"a\":\"x,y:{z}\"}]", out, "", "  "));
  EXPECT_EQ(out, "[\n  1,\n  {\n    \"a\": \"x,y:{z}\"\n  }\n]");
  // Indenting never touches what is inside strings, bytes that are not UTF-8 included.
  out.clear();
  ASSERT_FALSE(indent("{ \"k\xe9\" : \"a\xff <\\u00e9>\" }", out, "", "  "));
  EXPECT_EQ(out, "{\n  \"k\xe9\": \"a\xff <\\u00e9>\"\n}");
}

TEST(JsonParse, KeepsRawTextDuplicatesAndNumbers) {
  std::string text = R"( {"b": 1.50, "a": "\u00e9\n", "b": [ 1 , 2 ], "c": {"x": null} } )";
  Value v = parsed(text);
  ASSERT_TRUE(v.isObject());
  ASSERT_EQ(v.members().size(), 4u);
  EXPECT_EQ(v.members()[0].key, "b");
  EXPECT_EQ(v.members()[0].value.raw(), "1.50");
  EXPECT_EQ(v.members()[1].value.str(), "é\n");
  EXPECT_EQ(v.members()[1].value.raw(), R"("\u00e9\n")");
  EXPECT_EQ(v.get("b")->raw(), "[ 1 , 2 ]");  // the last duplicate wins for look-ups
  EXPECT_EQ(v.raw(), R"({"b": 1.50, "a": "\u00e9\n", "b": [ 1 , 2 ], "c": {"x": null} })");
  // Re-emitting a read value keeps its escapes and number texts.
  EXPECT_EQ(encode(v), R"({"b":1.50,"a":"\u00e9\n","b":[1,2],"c":{"x":null}})");

  EXPECT_EQ(parsed(R"("\ud83d\ude00")").str(), "😀");
  EXPECT_EQ(parsed(R"("\ud83d x")").str(), "\xef\xbf\xbd x");  // lone surrogate
  EXPECT_EQ(parsed("\"a\xff\"").str(), "a\xef\xbf\xbd");
  EXPECT_EQ(parsed("-0.5e+3").asDouble(), -500.0);
  EXPECT_EQ(parsed("9223372036854775807").asInt64(), INT64_MAX);
  EXPECT_FALSE(parsed("9223372036854775808").asInt64());
  EXPECT_FALSE(parsed("1.0").asInt64());
}

TEST(JsonParse, Errors) {
  // Every message says where the fault is: the offending byte, or the end of the text.
  struct testCase {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input at line 1, column 1 (byte offset 0)"},
      {"{", "unexpected end of JSON input at line 1, column 2 (byte offset 1)"},
      {"[1,\n", "unexpected end of JSON input at line 2, column 1 (byte offset 4)"},
      {"x", "invalid character 'x' looking for beginning of value at line 1, column 1 (byte offset 0)"},
      {"{} {}", "invalid character '{' after top-level value at line 1, column 4 (byte offset 3)"},
      {"{\"a\" 1}", "invalid character '1' after object key at line 1, column 6 (byte offset 5)"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair at line 1, column 8 (byte offset 7)"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at line 1, column 2 (byte offset 1)"},
      {"[1 2]", "invalid character '2' after array element at line 1, column 4 (byte offset 3)"},
      {"\"a\nb\"", "invalid character '\\n' in string literal at line 1, column 3 (byte offset 2)"},
      {"\"\\x\"", "invalid character 'x' in string escape code at line 1, column 3 (byte offset 2)"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape at line 1, column 6 (byte offset 5)"},
      {"01", "invalid character '1' after top-level value at line 1, column 2 (byte offset 1)"},
      {"1.", "unexpected end of JSON input at line 1, column 3 (byte offset 2)"},
      {"-", "unexpected end of JSON input at line 1, column 2 (byte offset 1)"},
      {"1.e3", "invalid character 'e' in numeric literal at line 1, column 3 (byte offset 2)"},
      {"tru", "unexpected end of JSON input at line 1, column 4 (byte offset 3)"},
      {"nul!", "invalid character '!' in literal null (expecting 'l') at line 1, column 4 (byte offset 3)"},
      // Lines end at "\n" (a "\r" before it is part of the line); columns count characters.
      {"{\r\n  \"a\": 1,\r\n}", "invalid character '}' looking for beginning of object key string at line 3, column 1 "
                                 "(byte offset 14)"},
      {"[\"\xc3\xa9\xe2\x82\xac\", x]", "invalid character 'x' looking for beginning of value at line 1, column 8 "
                                        "(byte offset 10)"},
      // A byte-order mark is named as what it is, wherever a value should begin.
      {"\xef\xbb\xbf{}", "invalid character U+FEFF (a UTF-8 byte-order mark) looking for beginning of value at line 1, "
                        "column 1 (byte offset 0)"},
      {"[1,\xef\xbb\xbf" "2]", "invalid character U+FEFF (a UTF-8 byte-order mark) looking for beginning of value at line "
                            "1, column 4 (byte offset 3)"},
      {"\xef{}", "invalid character '\\xef' looking for beginning of value at line 1, column 1 (byte offset 0)"},
  };
  for (const auto& c : cases) {
    Value v;
    Error err = parse(c.in, v);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.text(), c.want) << c.in;
    EXPECT_FALSE(valid(c.in)) << c.in;
  }
  std::string deep(maxDepth + 1, '[');
  Value v;
  EXPECT_TRUE(parse(deep + std::string(maxDepth + 1, ']'), v));
  std::string ok(maxDepth - 1, '[');
  EXPECT_FALSE(parse(ok + std::string(maxDepth - 1, ']'), v));
  // The quick check draws the line where the reader does, for arrays and objects alike.
  for (int depth : {maxDepth - 1, maxDepth, maxDepth + 1}) {
    std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    for (int i = 0; i < depth; i++) objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    for (const std::string& text : {arrays, objects}) EXPECT_EQ(valid(text), !parse(text, v)) << depth;
  }

  size_t end = 0;
  ASSERT_FALSE(parsePrefix(" {\"a\":1} trailing", v, end));
  EXPECT_EQ(end, 8u);
}

TEST(JsonFields, TypedReadsAndMismatches) {
  Value v = parsed(R"({"id": 7, "method": "x", "params": {"a":1}, "flag": null, "list": ["a","b"], "n": "7"})");
  int64_t id = 0, n = 0;
  std::string method, params, absent = "keep";
  std::optional<bool> flag = true;
  std::vector<std::string> list;
  Fields f(v);
  f.i64("id", id).str("method", method).raw("params", params).optBool("flag", flag).strList("list", list);
  f.str("absent", absent);
  EXPECT_TRUE(f.ok());
  EXPECT_EQ(id, 7);
  EXPECT_EQ(method, "x");
  EXPECT_EQ(params, R"({"a":1})");
  EXPECT_FALSE(flag.has_value());
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(absent, "keep");
  f.i64("n", n);
  ASSERT_FALSE(f.ok());
  // A mismatch in a value read from text says where that value stands.
  EXPECT_EQ(f.error().text(), "json: cannot unmarshal string into field n of type int64 at line 1, column 83 (byte "
                              "offset 82)");
  EXPECT_EQ(Fields(parsed("\n [1]")).error().text(), "json: cannot unmarshal array into an object at line 2, column 2 "
                                                     "(byte offset 2)");
  Value built = Value::object();
  built.set("n", "7");
  EXPECT_EQ(Fields(built).i64("n", n).error().text(), "json: cannot unmarshal string into field n of type int64");
  EXPECT_TRUE(Fields(parsed("null")).ok());
}

TEST(JsonHasContent, Table) {
  for (auto s : {"", "  ", "null", " [] ", "{}"}) EXPECT_FALSE(hasContent(s)) << s;
  for (auto s : {"0", "\"\"", "[1]", "{\"a\":1}", "[ ]", "false"}) EXPECT_TRUE(hasContent(s)) << s;
}

}  // namespace
}  // namespace tovra::json
