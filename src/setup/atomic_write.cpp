#include "setup/atomic_write.h"

namespace tovra {

Error writeAtomic(std::string_view path, std::string_view data) { return writeAtomic(path, data, nullptr); }

Error writeAtomic(std::string_view path, std::string_view data, const std::function<Error()>& stillCurrent,
                  std::string* ownerNote) {
  atomicWrite how;
  how.Mode = 0600;
  how.KeepMode = true;
  how.KeepOwner = true;
  how.FollowLinks = true;
  how.OnlyRegular = true;
  how.StillCurrent = stillCurrent;
  how.OwnerNote = ownerNote;
  return writeFileAtomic(path, data, how);
}

}  // namespace tovra
