// Path words by which callers are named and compared: the last element of a path written with
// "/" or backslashes, and whether two stored paths name the same program.
#pragma once

#include <string>
#include <string_view>

// These live in their own namespace: base/files.h has a baseName with "/"-only, cleaned-path
// rules ("a/b/" -> "b"), while caller identification needs the plain text after the last
// separator of either kind, since the tables it reads also hold Windows paths.
namespace tovra::paths {

// True when the two paths are the same text, byte for byte (macOS and Linux alike).
bool samePath(std::string_view a, std::string_view b);

// The part after the last "/" or backslash; the whole text when it has neither. "a/b/" -> "".
std::string baseName(std::string_view path);

}  // namespace tovra::paths
