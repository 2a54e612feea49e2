// Standard error in server mode: a line goes out at once when standard error takes it, else it
// waits in a bounded queue that a pool thread writes out, so that an AI app that never reads
// standard error never stops a call. Lines logged while a thread gathers its messages go out
// with them, after them.
#pragma once

#include <chrono>
#include <cstddef>

namespace tovra {

// From now on no line waits for standard error's reader. Lines past `bound` queued bytes are
// dropped and counted (and so is every line after them until the queue has drained); then one
// line says how many were dropped.
void logWithoutWaiting(size_t bound = size_t{256} << 10);
// Waits until the queued lines are out, or `limit` has passed (false then): before the end.
bool flushLog(std::chrono::steady_clock::duration limit);

}  // namespace tovra
