/*
 * The short form passes a null check and leaves ownerNote at its default null; both forms end in
 * one writeFileAtomic call with the same fixed options.
 */
#include "setup/atomic_write.h"

namespace tovra {

Error writeAtomic(std::string_view path, std::string_view data) { return writeAtomic(path, data, nullptr); }

Error writeAtomic(std::string_view path, std::string_view data, const std::function<Error()>& stillCurrent,
                  std::string* ownerNote) {
  atomicWrite how;
  how.mode = 0600;
  how.keepMode = true;
  how.keepOwner = true;
  how.followLinks = true;
  how.onlyRegular = true;
  how.stillCurrent = stillCurrent;
  how.ownerNote = ownerNote;
  return writeFileAtomic(path, data, how);
}

}  // namespace tovra
