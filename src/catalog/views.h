// The views table and its MCP resources: a tool's "_meta" in tools/list, resources/list
// entries, and resources/read of the model page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/manifest.h"
#include "json/json.h"

namespace tovra {

struct viewEntry {
  std::string_view title;
  std::string_view description;
  std::string_view page;
};

extern const std::string_view viewMimeType;

// The views table row for this name, or null.
const viewEntry* findView(std::string_view name);
std::string viewURI(std::string_view name);
// The tool's view name when it names a view of the table.
std::optional<std::string> viewOf(const toolDefinition& tool);
// {"ui": {"resourceUri": ...}} for a tool with a view; none otherwise.
std::optional<json::Value> toolMeta(const toolDefinition& tool);
// One resources/list entry per view that at least one listed tool uses; [] when none.
json::Value viewResources(const std::vector<listedTool>& tools);
// The resources/read result for a known view's address; none for any other address.
std::optional<json::Value> readView(std::string_view uri);

}  // namespace tovra
