/*
 * Looks views up by name in one fixed table and describes them in JSON. A tool's view name becomes
 * an address in its metadata and in the resource list, and readView takes that address apart to
 * find the page. Names missing from the table are dropped, so both carry only addresses that
 * readView can resolve.
 */
#include "catalog/views.h"

#include "catalog/model_page.h"

namespace tovra {

const std::string_view viewMimeType = "text/html;profile=mcp-app";

namespace {

constexpr std::string_view uriPrefix = "ui://tovra/";

struct namedView {
  std::string_view name;
  viewEntry entry;
};

// Built at the first call, so the embedded page is not read before then; initialisation order
// across source files is not fixed.
const namedView* viewTable() {
  static const namedView table[] = {
      {"model", {"tovra model", "A model's picture, drawn by the tovra app that built it.", embedded::model_page_html}},
  };
  return table;
}
// Must equal the number of rows in the table: a larger value makes the loops read past its end, a
// smaller one hides views.
constexpr size_t viewCount = 1;

}  // namespace

const viewEntry* findView(std::string_view name) {
  for (size_t i = 0; i < viewCount; i++) {
    if (viewTable()[i].name == name) return &viewTable()[i].entry;
  }
  return nullptr;
}

std::string viewURI(std::string_view name) { return std::string(uriPrefix) + std::string(name); }

std::optional<std::string> viewOf(const toolDefinition& tool) {
  if (tool.View.empty() || !findView(tool.View)) return std::nullopt;
  return tool.View;
}

std::optional<json::Value> toolMeta(const toolDefinition& tool) {
  auto view = viewOf(tool);
  if (!view) return std::nullopt;
  json::Value ui = json::Value::map();
  ui.set("resourceUri", viewURI(*view));
  json::Value meta = json::Value::map();
  meta.set("ui", std::move(ui));
  return meta;
}

json::Value viewResources(const std::vector<listedTool>& tools) {
  json::Value list = json::Value::array();
  for (size_t i = 0; i < viewCount; i++) {
    const namedView& v = viewTable()[i];
    bool used = false;
    for (const auto& t : tools) used = used || (t.View == v.name);
    if (!used) continue;
    json::Value r = json::Value::map();
    r.set("uri", viewURI(v.name)).set("name", v.entry.title).set("description", v.entry.description);
    r.set("mimeType", viewMimeType);
    list.push(std::move(r));
  }
  return list;
}

std::optional<json::Value> readView(std::string_view uri) {
  if (uri.substr(0, uriPrefix.size()) != uriPrefix) return std::nullopt;
  const viewEntry* v = findView(uri.substr(uriPrefix.size()));
  if (!v) return std::nullopt;
  json::Value ui = json::Value::map();
  ui.set("prefersBorder", true);
  json::Value meta = json::Value::map();
  meta.set("ui", std::move(ui));
  json::Value content = json::Value::map();
  content.set("uri", std::string(uri)).set("mimeType", viewMimeType).set("text", v->page).set("_meta", std::move(meta));
  json::Value result = json::Value::map();
  result.set("contents", json::Value::array({std::move(content)}));
  return result;
}

}  // namespace tovra
