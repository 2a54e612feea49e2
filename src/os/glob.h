// Shell patterns: matching a name, and the paths that match a pattern.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovra {

// The paths that match a shell pattern (* ? and [classes], with "\" quoting the next character),
// in byte order. "*" and "?" never match "/"; a leading dot is matched like any other character.
// No match, an unreadable folder or a malformed pattern gives an empty list. A pattern without
// metacharacters matches when something exists at that path.
std::vector<std::string> glob(std::string_view pattern);
// True when the whole name matches the pattern; false for a malformed pattern.
bool matchPattern(std::string_view pattern, std::string_view name);

}  // namespace tovra
