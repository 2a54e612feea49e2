// The names in a folder. On Linux they are read straight from the system into a small buffer:
// the C library's directory stream takes 32 KiB of heap for each folder it opens, and a start
// lists the manifests folder twice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovra {

// The names of the folder's entries, "." and ".." left out, in the order the system gives them.
// Errors: the open's or the read's, with the folder's path.
Error folderNames(std::string_view folder, std::vector<std::string>& names);

}  // namespace tovra
