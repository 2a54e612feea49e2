// Replacing a file as a whole: an exclusively created temporary file in the same folder, flushed
// to disk and renamed over the file, so that readers see the old content or the new, never a
// part. Also creating a file that must not exist yet, whole or not at all, and the owners that
// both keep.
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

// Who owns what the path leads to; none when it cannot be looked at.
std::optional<fileOwner> ownerOf(std::string_view path);

// How writeFileAtomic treats what is already at the path.
struct atomicWrite {
  // The permission bits of the file written (a new one's, with keepMode).
  mode_t mode = 0600;
  // A file already there keeps its permission bits.
  bool keepMode = false;
  // A file already there keeps its owner and group, as far as the writer may give them (root
  // may; a user may give a group of their own); where they cannot be kept, the group and others
  // get no access they did not have. A new file gets the owner and group of its folder.
  bool keepOwner = false;
  // A path that is a symbolic link has the file it leads to replaced, so the link stays.
  bool followLinks = false;
  // Only a regular file is replaced; anything else at the path is refused with a sentence.
  bool onlyRegular = false;
  // Asked just before the rename; its error stops the replacement (the temporary file goes) and
  // is returned. It lets a caller make sure that nobody changed the file since it was read.
  std::function<Error()> stillCurrent;
  // With keepOwner: gets a sentence for the user when the file could not keep its owner or group.
  std::string* ownerNote = nullptr;
};

// Replaces the file at path with data. The temporary file is "." + base name + ".tovra-" + 16
// random hex digits, created exclusively with 0600, flushed to disk, given its owner and mode
// and renamed over the path; the rename is then flushed too. On any failure the file is left as
// it was and no temporary file remains; temporary files of the same file older than a minute,
// which killed writes left, go (only names of that form).
Error writeFileAtomic(std::string_view path, std::string_view data, const atomicWrite& how);

// What writeFileAtomic does with the permission bits of a file already at the path.
enum class existingMode { replace, keep };

// The same with exactly `mode` (or, with existingMode::keep, the bits of the file already there).
inline Error writeFileAtomic(std::string_view path, std::string_view data, mode_t mode,
                             existingMode existing = existingMode::replace) {
  atomicWrite how;
  how.mode = mode;
  how.keepMode = existing == existingMode::keep;
  return writeFileAtomic(path, data, how);
}

// Creates a file that must not exist yet, whole or not at all, with the given permission bits
// (and owner, when one is given, as keepOwner keeps one): written to a temporary file (named and
// swept as above) and linked into place. When something already exists at the path it is left
// alone and `existed` is set; that is no error.
Error writeNewFile(std::string_view path, std::string_view data, unsigned mode, bool& existed,
                   const std::optional<fileOwner>& owner = std::nullopt);

// Makes the folder and any missing parents with `mode`, as mkdirAll does; each folder made gets
// the owner and group of the folder it was made in (where the writer may give them: root), so
// that folders made by a root installer step in a user's home are the user's.
Error makeFolders(std::string_view path, mode_t mode);

}  // namespace tovra
