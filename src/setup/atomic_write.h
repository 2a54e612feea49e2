// Replacing a file that others read as a whole: an exclusively created temporary file in the
// same folder, renamed over the file, so that readers see the old content or the new, never a part.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace tovra {

// Replaces the file at path with data. The file keeps the permission bits it had (0600 for a new
// one). The temporary file is "." + base name + "." + random, created exclusively with 0600 and
// flushed to disk before the rename. A path that is a symbolic link has the file it leads to
// replaced, so the link stays. On any failure the file is left as it was and no temporary file
// remains; temporary files of the same file older than a minute, which killed writes left, go.
Error writeAtomic(std::string_view path, std::string_view data);

// The same, with `stillCurrent` asked just before the rename; its error stops the replacement
// (the temporary file goes) and is returned. It lets a caller make sure that nobody changed the
// file since the caller read it.
Error writeAtomic(std::string_view path, std::string_view data, const std::function<Error()>& stillCurrent);

// Creates a file that must not exist yet, whole or not at all, with the given permission bits:
// written to a temporary file (named and swept as above) and linked into place. When something
// already exists at the path it is left alone and `existed` is set; that is no error.
Error writeNewFile(std::string_view path, std::string_view data, unsigned mode, bool& existed);

}  // namespace tovra
