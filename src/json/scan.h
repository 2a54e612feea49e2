// Reading JSON without building values: an object split into its members as views into the
// text, a string literal decoded, a raw text tested for content.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovra::json {

// Whether the text is one JSON text, checked in one pass without building values.
bool valid(std::string_view text);

// One member of an object read without building values: its decoded key, and its key's literal
// (quotes included) and its value's exact text as views into the text that was read.
struct RawMember {
  std::string key;
  std::string_view value;
  std::string_view rawKey;
};
// Checks the text once and splits the object it holds into its members, in order, duplicates
// kept. Errors: the parser's for text that is not JSON; a type error for JSON that is no object.
Error members(std::string_view text, std::vector<RawMember>& out);
// The same for text already checked (a part of a message that `members` read): no second pass
// over its bytes checks them again.
Error membersOfValid(std::string_view text, std::vector<RawMember>& out);
// The last member with this key (as decoders take it), or null.
const RawMember* lastMember(const std::vector<RawMember>& list, std::string_view key);

// True for a raw text that, trimmed of white space, is not empty and is not null, [] or {}.
bool hasContent(std::string_view raw);
// Compacts JSON text (white space out of tokens removed), escaping strings as the encoder does;
// invalid UTF-8 inside strings becomes \ufffd.
Error compact(std::string_view text, std::string& out, bool escapeHTML = true);

}  // namespace tovra::json
