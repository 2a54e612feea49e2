// Starting threads with the program's own stack size, giving an error instead of throwing when
// the system has no thread to give.
#pragma once

#include <functional>

#include "base/error.h"

namespace tovra {

// What every failure to start a thread wraps, so that callers far away can tell it.
extern const Error& errNoThread;  // "no thread could be started"

// Starts `fn` on a new detached thread. Errors: the system refused a thread (EAGAIN and the
// like), as "start a thread: " and the system's words, wrapping errNoThread.
Error startDetachedThread(std::function<void()> fn);

}  // namespace tovra
