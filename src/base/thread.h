// Starting threads with the program's own stack size, giving an error instead of throwing when
// the system has no thread to give.
#pragma once

#include <functional>

#include "base/error.h"

namespace tovra {

// Starts `fn` on a new detached thread. Errors: the system refused a thread (EAGAIN and the like).
Error startDetachedThread(std::function<void()> fn);

}  // namespace tovra
