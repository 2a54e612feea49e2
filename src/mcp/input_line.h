// A line read from the AI app, shared by whoever still needs its bytes (a tool call keeps its
// request line until it ends). A short line lies in a block reused from one line to the next; a
// long one keeps the room it was read into, so that it is never copied.
#pragma once

#include <memory>
#include <string_view>

namespace tovra {

using sharedLine = std::shared_ptr<const std::string_view>;

// A line holding a copy of `bytes`.
sharedLine copyLine(std::string_view bytes);
// The line `text`, which lies inside `room`, a block from malloc that the line now owns and frees
// when it goes.
sharedLine adoptLine(char* room, std::string_view text);

}  // namespace tovra
