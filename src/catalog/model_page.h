// The model page: the one MCP Apps view, a self-contained HTML document that CMake builds into
// the router from src/catalog/model_page.html (see cmake/embed.cmake).
#pragma once

#include <string_view>

namespace embedded {
extern const std::string_view model_page_html;
}
