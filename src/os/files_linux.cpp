// Linux: fsync alone reaches the medium here.
#include <cerrno>

#include "os/files_os.h"

namespace tovra::detail {

int fullSync(int) { return ENOTSUP; }

}  // namespace tovra::detail
