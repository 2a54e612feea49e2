// The tool call pipeline's pieces that stand on their own: the MCP tool result, the picture
// read for it, and the progress notifications of one call.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovra {

constexpr int64_t maxPictureBytes = 4194304;

// The PNG file's bytes, or why it cannot be attached.
Error readPicture(std::string_view path, std::string& out);

std::string base64(std::string_view data);

}  // namespace tovra
