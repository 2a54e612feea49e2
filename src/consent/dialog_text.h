// What a dialog shows of the caller: each name and path as one line of printable text of a sane
// length, so that a caller cannot lay out the question itself. Records and logs keep the originals.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "consent/agent.h"

namespace tovra {

// The longest text, in bytes, that a dialog shows for one name or path.
inline constexpr size_t dialogLineLimit = 256;

// The text on one line: each run of control characters (line breaks, tabs, the C0 and C1
// controls, the Unicode line and paragraph separators and the bidirectional embeddings,
// overrides and isolates) becomes one space, or nothing at either end; bytes that are not UTF-8
// become U+FFFD; a text longer than `dialogLineLimit` bytes is cut on a character boundary and
// ends in "…" within that limit.
std::string dialogLine(std::string_view text);

// The identity with every field as `dialogLine` shows it.
agentInfo shownInDialog(const agentInfo& agent);

}  // namespace tovra
