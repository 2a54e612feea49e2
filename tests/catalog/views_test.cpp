/*
 * Checks how a tool that names a view leads to a page: toolMeta gives the tool's link,
 * viewResources lists the pages behind a set of tools, and readView returns the page at a listed
 * address. withView builds the tools that feed the first two. A view name without a page, such as
 * chart, gets nothing from any of the three.
 */
#include "catalog/views.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

listedTool withView(std::string name, std::string view) {
  listedTool t;
  t.Name = std::move(name);
  t.View = std::move(view);
  return t;
}

TEST(Views, MetaResourcesAndRead) {
  EXPECT_EQ(json::encode(*toolMeta(withView("a", "model"))), R"({"ui":{"resourceUri":"ui://tovra/model"}})");
  EXPECT_FALSE(toolMeta(withView("a", "chart")));
  EXPECT_FALSE(toolMeta(withView("a", "")));

  // Tools with an empty or unknown view add no resource, and two tools sharing the view model give
  // one.
  EXPECT_EQ(json::encode(viewResources({withView("a", ""), withView("b", "chart")})), "[]");
  EXPECT_EQ(json::encode(viewResources({withView("a", "model"), withView("b", "model")})),
            R"([{"description":"A model's picture, drawn by the tovra app that built it.","mimeType":"text/html;profile=mcp-app","name":"tovra model","uri":"ui://tovra/model"}])");

  auto page = readView("ui://tovra/model");
  ASSERT_TRUE(page);
  const json::Value& content = page->get("contents")->items().at(0);
  EXPECT_EQ(content.get("uri")->str(), "ui://tovra/model");
  EXPECT_EQ(content.get("mimeType")->str(), "text/html;profile=mcp-app");
  EXPECT_EQ(json::encode(*content.get("_meta")), R"({"ui":{"prefersBorder":true}})");
  EXPECT_NE(content.get("text")->str().find("<title>tovra model</title>"), std::string::npos);
  for (auto uri : {"ui://tovra/chart", "ui://tovra/", "ui://other/model", "", "ui://tovra/model/x"}) {
    EXPECT_FALSE(readView(uri)) << uri;
  }
}

}  // namespace
}  // namespace tovra
