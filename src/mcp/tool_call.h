// The picture a tool result carries: the PNG file read within its limit, and its base64 text.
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
