// Reading JSON without building values: an object split into its members as views into the
// text, a string literal decoded, a raw text tested for content.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace tovra::json {

// Whether the text is one JSON text, checked in one pass without building values.
bool valid(std::string_view text);

namespace detail {
// Where the JSON value that starts at `i` (white space first allowed) ends, checked as it is
// read; npos when the text there is not a value. `depth` counts the containers around it.
size_t validValueEnd(std::string_view text, size_t i, int depth);
// The same check, which also finds whether the value is as `compacted` writes it (escaping
// "<", ">" and "&"): `asIs` is false when white space stands before it or between its tokens,
// or compacting changes one of its strings.
size_t compactValueEnd(std::string_view text, size_t i, int depth, bool& asIs);
// Where the string literal whose opening quote is at `i` ends (just past its closing quote);
// npos when it is not one.
size_t validStringEnd(std::string_view text, size_t i);
// Where the white space that starts at `i` ends; quicker than skipSpace over long runs.
size_t spaceEnd(std::string_view text, size_t i);
// Where the value that starts at `i` ends, in text already checked: strings are passed by their
// quotes and escapes alone, containers by counting brackets outside strings.
size_t skipValid(std::string_view text, size_t i);
}  // namespace detail

// Checks the text once as one JSON object and hands each of its members, in order and with
// duplicates, to `fn(rawKey, value)`: the key's literal (quotes included) and the value's exact
// text, as views into the text. False when the text is not JSON or holds no object; callers that
// need the reason ask `members`. With `checked`, the text is a part of one that was checked
// already, and its values are passed without checking them again. Nor is a value that
// `known(rawKey, rest)` finds at the start of the rest of the text: it gives the length of a string,
// object or array that it knows as checked before (the same bytes are the same value wherever
// they stand, and such a value ends where its bytes end), or 0.
struct noneKnown {
  size_t operator()(std::string_view, std::string_view) const { return 0; }
};
template <typename F, typename K = noneKnown>
bool eachMember(std::string_view text, F&& fn, bool checked = false, K&& known = K()) {
  auto space = [&](size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) i++;
    return i;
  };
  size_t i = space(0);
  if (i >= text.size() || text[i] != '{') return false;
  i = space(i + 1);
  if (i < text.size() && text[i] == '}') return space(i + 1) == text.size();
  for (;;) {
    if (i >= text.size() || text[i] != '"') return false;
    size_t keyEnd = detail::validStringEnd(text, i);
    if (keyEnd == std::string_view::npos) return false;
    std::string_view key = text.substr(i, keyEnd - i);
    i = space(keyEnd);
    if (i >= text.size() || text[i] != ':') return false;
    size_t at = space(i + 1);
    if (at >= text.size()) return false;
    size_t end;
    if (checked) {
      end = detail::skipValid(text, at);
    } else if constexpr (!std::is_same_v<std::decay_t<K>, noneKnown>) {
      size_t length = known(key, text.substr(at));
      end = length ? at + length : detail::validValueEnd(text, at, 1);
    } else {
      end = detail::validValueEnd(text, at, 1);
    }
    if (end == std::string_view::npos) return false;
    fn(key, text.substr(at, end - at));
    i = space(end);
    if (i >= text.size()) return false;
    if (text[i] == '}') return space(i + 1) == text.size();
    if (text[i] != ',') return false;
    i = space(i + 1);
  }
}

// One member that `pickMembers` looks for: its name, and where its value goes.
struct Wanted {
  std::string_view name;
  std::string_view* value;
};

// A key's text for comparing it with names in ASCII: the bytes between the quotes of a literal
// without escapes, else the decoded literal, written into `buf`.
std::string_view keyText(std::string_view rawKey, std::string& buf);

// Finds the named members of an object as eachMember reads it (the last of a repeated key
// counts): each value goes to its place as a view into the text, untouched when absent.
template <typename K = noneKnown>
bool pickMembers(std::string_view text, std::initializer_list<Wanted> wanted, bool checked = false, K&& known = K()) {
  std::string buf;
  return eachMember(
      text,
      [&](std::string_view rawKey, std::string_view value) {
        std::string_view key = keyText(rawKey, buf);
        for (const Wanted& w : wanted) {
          if (key == w.name) {
            *w.value = value;
            return;
          }
        }
      },
      checked, std::forward<K>(known));
}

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
// Text known to be valid JSON as `compact` writes it: the text itself when compacting would
// change nothing (no white space between tokens, nothing to escape), so that the usual message
// is passed on without a copy; else its compacted form, written into `buf`.
std::string_view compacted(std::string_view validText, std::string& buf, bool escapeHTML = true);

}  // namespace tovra::json
