// One JSON object checked and read in the same pass, members of a member that is itself an
// object included (a message's params): the check that a reader owes its input and the picking of
// what it wants cost one walk over the bytes.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/bytes.h"
#include "json/parse.h"
#include "json/scan.h"

namespace tovra::json {

// Where the white space that starts at `i` ends: none, or one blank, the usual cases between
// tokens, cost a test or two.
inline size_t tokenAt(std::string_view text, size_t i) {
  if (i < text.size() && static_cast<unsigned char>(text[i]) > ' ') return i;
  if (i + 1 < text.size() && text[i] == ' ' && static_cast<unsigned char>(text[i + 1]) > ' ') return i + 1;
  return detail::skipSpace(text, i);
}

// Where the value that starts at `i` (no white space first) ends, as `detail::validValueEnd` gives
// it for a value `depth` containers down; a string, the usual member, is passed to its own check.
inline size_t memberValueEnd(std::string_view text, size_t i, int depth) {
  return text[i] == '"' ? detail::validStringEnd(text, i) : detail::validValueEnd(text, i, depth);
}

// Which of `names` the key literal at `i` spells as it stands (quotes, no escape), or -1; when it
// is one, `end` is where the literal ends. Most keys a reader looks for come spelled so, and need
// neither a search for their end nor a comparison of their text afterwards.
template <size_t N>
int plainKeyAt(std::string_view text, size_t i, const std::string_view (&names)[N], size_t& end) {
  for (size_t k = 0; k < N; k++) {
    const std::string_view name = names[k];
    if (i + name.size() + 2 <= text.size() && text[i + 1] == name.front() && text[i + name.size() + 1] == '"' &&
        text.compare(i + 1, name.size(), name) == 0) {
      end = i + name.size() + 2;
      return static_cast<int>(k);
    }
  }
  return -1;
}

// Which of `names` a key literal (quotes included, checked) stands for once decoded, or -1.
template <size_t N>
int keyNamed(std::string_view rawKey, const std::string_view (&names)[N], std::string& buf) {
  std::string_view key = keyText(rawKey, buf);
  for (size_t k = 0; k < N; k++) {
    if (key == names[k]) return static_cast<int>(k);
  }
  return -1;
}

// Checks the object that starts at `i` (white space first allowed) as it walks it, and hands each
// member, in order and with duplicates, to `fn(which, at)`: which of `names` its key is once
// decoded (-1 for any other key), and where its value starts. `fn` checks the value and gives
// where it ends, npos when it is not one (`memberValueEnd(text, at, depth + 1)` does, for an
// object at `depth` containers down). Gives where the object ends, npos when the text there is
// none.
template <size_t N, typename F>
size_t walkObject(std::string_view text, size_t i, int depth, const std::string_view (&names)[N], F&& fn) {
  constexpr size_t bad = std::string_view::npos;
  std::string buf;  // a key with escapes, decoded
  i = tokenAt(text, i);
  if (i >= text.size() || text[i] != '{' || depth >= maxDepth) return bad;
  i = tokenAt(text, i + 1);
  if (i < text.size() && text[i] == '}') return i + 1;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return bad;
    size_t keyEnd = 0;
    int which = plainKeyAt(text, i, names, keyEnd);
    if (which < 0) {
      keyEnd = detail::validStringEnd(text, i);
      if (keyEnd == bad) return bad;
      which = keyNamed(text.substr(i, keyEnd - i), names, buf);
    }
    i = tokenAt(text, keyEnd);
    if (i >= text.size() || text[i] != ':') return bad;
    i = tokenAt(text, i + 1);
    if (i >= text.size()) return bad;
    if ((i = fn(which, i)) == bad) return bad;
    i = tokenAt(text, i);
    if (i >= text.size()) return bad;
    if (text[i] == '}') return i + 1;
    if (text[i] != ',') return bad;
    i = tokenAt(text, i + 1);
  }
}

}  // namespace tovra::json
