// Replacing a file that others read as a whole: an exclusively created temporary file in the
// same folder, renamed over the file, so that readers see the old content or the new, never a part.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovra {

// Who a file belongs to.
struct fileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Replaces the file at path with data. The file keeps the permission bits, the owner and the
// group it had, as far as the writer may give them (root may; a user may give a group of their
// own); where they cannot be kept, the group and others get no access they did not have. A new
// file gets 0600 and the owner and group of its folder. The temporary file is "." + base name +
// ".tovra-" + 16 random hex digits, created exclusively with 0600 and flushed to disk before the
// rename. A path that is a symbolic link has the file it leads to replaced, so the link stays. On
// any failure the file is left as it was and no temporary file remains; temporary files of the
// same file older than a minute, which killed writes left, go (only names of that form).
Error writeAtomic(std::string_view path, std::string_view data);

// The same, with `stillCurrent` asked just before the rename; its error stops the replacement
// (the temporary file goes) and is returned. It lets a caller make sure that nobody changed the
// file since the caller read it. When the file could not keep its owner or group, `ownerNote`
// (when given) gets a sentence for the user that says so.
Error writeAtomic(std::string_view path, std::string_view data, const std::function<Error()>& stillCurrent,
                  std::string* ownerNote = nullptr);

// Creates a file that must not exist yet, whole or not at all, with the given permission bits
// (and owner, when one is given, as writeAtomic keeps one): written to a temporary file (named
// and swept as above) and linked into place. When something already exists at the path it is
// left alone and `existed` is set; that is no error.
Error writeNewFile(std::string_view path, std::string_view data, unsigned mode, bool& existed,
                   const std::optional<fileOwner>& owner = std::nullopt);

// Who owns what the path leads to; none when it cannot be looked at.
std::optional<fileOwner> ownerOf(std::string_view path);

// Makes the folder and any missing parents with `mode`, as mkdirAll does; each folder made gets
// the owner and group of the folder it was made in (where the writer may give them: root), so
// that folders made by a root installer step in a user's home are the user's.
Error makeFolders(std::string_view path, mode_t mode);

}  // namespace tovra
