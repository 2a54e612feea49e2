#include <gtest/gtest.h>

#include "engine/route.h"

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

}  // namespace
}  // namespace tovra
