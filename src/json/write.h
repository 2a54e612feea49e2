// Writing JSON: values encoded, texts compacted or indented, strings quoted, all with a fixed
// output (keys of maps sorted, the same escapes everywhere).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace tovra::json {

struct EncodeOptions {
  bool escapeHTML = true;  // "<", ">" and "&" inside strings as \u003c, \u003e, \u0026
  std::string indent;      // empty: compact; else one level of indentation
  std::string prefix;      // written at the start of every new line when indenting
};

// Compact without the HTML escapes, as the commands' answers are written.
inline EncodeOptions noHTML() {
  EncodeOptions o;
  o.escapeHTML = false;
  return o;
}
// Two blanks per level.
inline EncodeOptions indented(bool escapeHTML = true) {
  EncodeOptions o;
  o.escapeHTML = escapeHTML;
  o.indent = "  ";
  return o;
}

Error encode(const Value& v, std::string& out, const EncodeOptions& opts = {});
// Encodes, giving an empty text on failure (for values built by the router, which always encode).
std::string encode(const Value& v, const EncodeOptions& opts = {});
// A JSON string literal for this text, escaped as the encoder escapes strings.
std::string quoteString(std::string_view s, bool escapeHTML = true);
// The same literal, appended to `out`.
void appendQuoted(std::string& out, std::string_view s, bool escapeHTML = true);
// True when that literal is the text itself between two quotes (plain ASCII, nothing to escape),
// so that it can be written without building it.
bool quotesAsIs(std::string_view s, bool escapeHTML = true);
// True when a string literal is exactly what appendQuoted writes for the text it stands for (its
// escapes the writer's own, nothing left raw that the writer escapes), so that it can be written
// as it stands; false for anything else, a literal that is not whole and valid included.
bool literalAsQuoted(std::string_view literal, bool escapeHTML = true);
// Re-indents compact or spaced JSON text; strings are kept as they are, byte for byte.
Error indent(std::string_view text, std::string& out, std::string_view prefix, std::string_view unit);

}  // namespace tovra::json
