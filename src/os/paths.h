// Path words, with "/" as the separator (and the last element of a path of any system), and the
// real path behind links.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovra {

// The last element, trailing slashes removed: "a/b/" -> "b", "" -> ".", "/" -> "/".
std::string baseName(std::string_view path);
// All but the last element, cleaned: "a/b" -> "a", "b" -> ".", "/b" -> "/".
std::string dirName(std::string_view path);
// The shortest equivalent path by pure text: no "//", "." or "dir/..", "" -> ".".
std::string cleanPath(std::string_view path);
// The non-empty elements joined with "/" and cleaned; all empty gives "".
std::string joinPath(std::initializer_list<std::string_view> parts);
template <typename... P>
std::string joinPath(std::string_view first, const P&... rest) {
  return joinPath({first, std::string_view(rest)...});
}
// The part after the last "/" or backslash, as the text stands (nothing is cleaned); the whole
// text when it has neither: "a/b\\c" -> "c", "a/b/" -> "". Callers' paths are named by it, since
// the tables of AI apps also hold Windows paths.
std::string lastElement(std::string_view path);
// True when the two paths are the same text, byte for byte (macOS and Linux alike).
bool samePath(std::string_view a, std::string_view b);

// The absolute path with every symbolic link resolved; the path must exist.
Error realPath(std::string_view path, std::string& out);

}  // namespace tovra
