// One JSON object checked and read in the same pass, members of a member that is itself an
// object included (a message's params): the check that a reader owes its input and the picking of
// what it wants cost one walk over the bytes.
#pragma once

#include <string_view>

#include "json/bytes.h"
#include "json/parse.h"
#include "json/scan.h"

namespace tovra::json {

// A member's key as `keyText` gives it, with the usual short key without an escape looked at in
// place rather than searched by a library call.
inline std::string_view memberKey(std::string_view rawKey, std::string& buf) {
  std::string_view inner = rawKey.substr(1, rawKey.size() - 2);
  for (char c : inner) {
    if (c == '\\') return keyText(rawKey, buf);
  }
  return inner;
}

// Checks the object that starts at `i` (white space first allowed) as it walks it, and hands each
// member, in order and with duplicates, to `fn(rawKey, at)`: the key's literal (quotes included)
// as a view into the text, and where its value starts. `fn` checks the value and gives where it
// ends, npos when it is not one (`detail::validValueEnd(text, at, depth + 1)` does, for an object
// at `depth` containers down). Gives where the object ends, npos when the text there is none.
template <typename F>
size_t walkObject(std::string_view text, size_t i, int depth, F&& fn) {
  constexpr size_t bad = std::string_view::npos;
  i = detail::skipSpace(text, i);
  if (i >= text.size() || text[i] != '{' || depth >= maxDepth) return bad;
  i = detail::skipSpace(text, i + 1);
  if (i < text.size() && text[i] == '}') return i + 1;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return bad;
    size_t keyEnd = detail::validStringEnd(text, i);
    if (keyEnd == bad) return bad;
    std::string_view key = text.substr(i, keyEnd - i);
    i = detail::skipSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') return bad;
    i = detail::skipSpace(text, i + 1);
    if (i >= text.size()) return bad;
    if ((i = fn(key, i)) == bad) return bad;
    i = detail::skipSpace(text, i);
    if (i >= text.size()) return bad;
    if (text[i] == '}') return i + 1;
    if (text[i] != ',') return bad;
    i = detail::skipSpace(text, i + 1);
  }
}

}  // namespace tovra::json
