// Reading JSON text into values: the whole text, or its first value.
#pragma once

#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace tovra::json {

// Nesting deeper than this is refused when reading, so that a hostile input cannot exhaust the stack.
constexpr int maxDepth = 500;

// Reads one JSON text. Anything but white space after the value is an error.
Error parse(std::string_view text, Value& out);
// Reads the first JSON value of the text; `end` receives the offset just after it.
Error parsePrefix(std::string_view text, Value& out, size_t& end);
// Decodes a JSON string literal (quotes included) into its text.
Error unquote(std::string_view literal, std::string& out);

}  // namespace tovra::json
