// A string literal whose bytes are its text: read where it stands, without decoding or copying it.
#pragma once

#include <string_view>

#include "json/bytes.h"

namespace tovra::json {

// The text of a string literal (quotes included) that holds only printable ASCII and no escape,
// as a view of its bytes; false for any other literal, which `unquote` decodes.
inline bool plainLiteral(std::string_view literal, std::string_view& text) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return false;
  // Eight bytes at a time: the bytes that end a run are those that are not plain ASCII.
  if (detail::plainRunEnd(literal, 1, false) != literal.size() - 1) return false;
  text = literal.substr(1, literal.size() - 2);
  return true;
}

}  // namespace tovra::json
