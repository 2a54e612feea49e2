#include <gtest/gtest.h>

#include "engine/route.h"

#include "base/text.h"

namespace tovra {
namespace {

// The usual answer is read without building values, anything else in full: both read every
// answer alike, down to the last of a repeated key and the full reader's words on a wrong type.
TEST(ToolAnswer, UsualAndUnusualAnswersReadAlike) {
  struct testCase {
    std::string raw;
    std::string text, image, figures, view;
    size_t files;
    bool job;
    std::string err;
  } cases[] = {
      {R"({"text":"a \"b\" \u00e9 <c>"})", "a \"b\" \u00e9 <c>", "", "", "", 0, false, ""},
      {R"({"text":"first","text":"last","image":null})", "last", "", "", "", 0, false, ""},
      {R"({"text":null,"figures":null,"view":{"v":1},"image":"/p.png"})", "", "/p.png", "null", R"({"v":1})", 0, false,
       ""},
      {R"( {"figures" : [1, 2] , "text":"t"} )", "t", "", "[1, 2]", "", 0, false, ""},
      {R"({"text":"t","files":["/a","/b"],"job":{"id":7,"state":"running"}})", "t", "", "", "", 2, true, ""},
      {R"({"text":"t","files":null,"job":null})", "t", "", "", "", 0, false, ""},
      {R"({"text":1})", "", "", "", "", 0, false,
       "json: cannot unmarshal number 1 into field text of type string at line 1, column 9 (byte offset 8)"},
      {R"({"text":"t","image":[]})", "", "", "", "", 0, false,
       "json: cannot unmarshal array into field image of type string at line 1, column 21 (byte offset 20)"},
      {"[]", "", "", "", "", 0, false,
       "json: cannot unmarshal array into an object at line 1, column 1 (byte offset 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    toolAnswer a;
    Error err = decodeToolAnswer(c.raw, a);
    EXPECT_EQ(err ? err.text() : "", c.err);
    if (err) continue;
    EXPECT_EQ(a.Text, c.text);
    EXPECT_EQ(a.Image, c.image);
    EXPECT_EQ(a.Figures, c.figures);
    EXPECT_EQ(a.View, c.view);
    EXPECT_EQ(a.Files.size(), c.files);
    EXPECT_EQ(a.Job.has_value(), c.job);
  }
}

// An engine that answers every tools.call with one result, and keeps the params it was sent.
class scriptedEngine : public engineClient {
 public:
  Error call(const cancelToken&, std::string_view, const json::Value&, const progressFn&, std::string&) override {
    return Error("not used");
  }
  task<Error> callEncodedAsync(const cancelToken&, std::string_view, const std::string_view* params, size_t count,
                               const progressFn&, std::string& result, std::string*) override {
    sent.clear();
    for (size_t i = 0; i < count; i++) sent += params[i];
    result = answer;
    co_return Error();
  }
  void setToolsListener(toolsListener) override {}
  bool checksResults() const override { return checked; }

  std::string answer, sent;
  bool checked = false;
};

routeResult routed(scriptedEngine& engine, std::string_view arguments) {
  listedTool tool;
  tool.Name = "calc";
  tool.Owner.ID = "engine";
  bool compact = false;
  EXPECT_EQ(json::detail::compactValueEnd(arguments, 0, 0, compact), arguments.size());
  routeResult r;
  runSync(route(cancelToken(), engine, arguments, compact, [](double, double, const std::string&) {}, tool,
                json::Value(), startAppFn(), r));
  return r;
}

// The answer's text goes into the answer line as the engine wrote it when that is what writing
// it again gives, and is decoded and written again otherwise: the line is the same either way, as
// is the text that anything else reads.
TEST(ToolAnswer, TheAnswerLineIsTheSameWhetherTheTextIsKeptOrWrittenAgain) {
  const std::string answers[] = {
      R"({"text":"plain"})",
      R"({"text":"a\n\"b\"\\c\t\b\f\r\u0001\u001f"})",
      R"({"text":"\u003c\u003e\u0026 \u2028\u2029"})",
      "{\"text\":\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"}",
      R"({"text":"a\/b"})",
      R"({"text":"\u001F \u000a \u0022"})",
      R"({"text":"\u00e9 \ud83d\ude00 \ud83d"})",
      R"({"text":"<b> & c"})",
      "{\"text\":\"raw \xe2\x80\xa8\"}",
      "{\"text\":\"bad \xff \xe2\x82\"}",
      R"({"text":"t","figures":{"p":1},"image":null,"view":{"v":2}})",
      R"({"text":"t","files":["/f"]})",
      R"({"text":"x","text":"last \n"})",
      R"({"text":""})",
      R"({"text":null})",
  };
  for (bool checked : {false, true}) {
    for (const std::string& raw : answers) {
      SCOPED_TRACE(raw);
      scriptedEngine engine;
      engine.answer = raw;
      engine.checked = checked;
      routeResult r = routed(engine, "{}");
      // Today's way: the text decoded, the files it does not name added, the whole written again.
      toolAnswer a;
      bool readable = !decodeToolAnswer(raw, a) && !a.Text.empty();
      ASSERT_EQ(r.isError, !readable);
      std::string text = readable ? a.Text : "The tool finished but its answer could not be read.";
      if (!mentionsAll(text, a.Files)) text += "\n\nWritten: " + joinWords(a.Files, ", ");
      std::string want, got;
      json::appendQuoted(want, text);
      r.appendQuotedText(got);
      EXPECT_EQ(got, want);
      EXPECT_EQ(r.quoted, readable && raw.find(want) != std::string::npos && a.Files.empty());
      EXPECT_EQ(r.answer.Figures, a.Figures);
      EXPECT_EQ(r.answer.View, a.View);
      EXPECT_EQ(r.decodedText(), text);
      got.clear();
      r.appendQuotedText(got);
      EXPECT_EQ(got, want);
      r.decodedText() += " and more";
      got.clear();
      r.appendQuotedText(got);
      EXPECT_EQ(got, json::quoteString(text + " and more"));
    }
  }
}

// Arguments found compact as the line was checked go to the engine as they are; any others as
// compacting writes them.
TEST(ToolAnswer, ArgumentsReachTheEngineAsCompactingWritesThem) {
  for (std::string_view args : {R"({"path":"/m.cmpx","n":[1,2.5e3,true,null,{}]})", R"({"path" : "/m.cmpx"})",
                                R"({"a":[1, 2]})", R"({"a":"<b>"})", "{\"a\":\"\xc3\xa9\"}",
                                "{\"a\":\"\xe2\x80\xa8\"}", "{\"a\":\"\xff\"}", R"({"a":"\u003c\/"})", R"({})",
                                R"({"a":{"b":[{"c":"d"}]} })"}) {
    SCOPED_TRACE(args);
    scriptedEngine engine;
    engine.answer = R"({"text":"t"})";
    routed(engine, args);
    std::string buf;
    EXPECT_EQ(engine.sent, std::string(R"({"answerWithinMs":40000,"arguments":)") +
                               std::string(json::compacted(args, buf)) + R"(,"name":"calc"})");
  }
}

}  // namespace
}  // namespace tovra
