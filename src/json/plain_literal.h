// A string literal whose bytes are its text: read where it stands, without decoding or copying it.
#pragma once

#include <string_view>

#include "json/bytes.h"

namespace tovra::json {

// The text of a string literal (quotes included) that holds only printable ASCII and no escape,
// as a view of its bytes; false for any other literal, which `unquote` decodes.
inline bool plainLiteral(std::string_view literal, std::string_view& text) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return false;
  for (size_t i = 1; i + 1 < literal.size(); i++) {
    if (!detail::plainASCII(static_cast<unsigned char>(literal[i]))) return false;
  }
  text = literal.substr(1, literal.size() - 2);
  return true;
}

}  // namespace tovra::json
