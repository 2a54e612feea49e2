// Fault points for the tests that make one operation fail at a time (the Nth write, read,
// socket connect or process start): compiled in only where TOVRA_FAULT_POINTS is defined (the
// test library), and nothing at all in the program.
#pragma once

namespace tovra::fault {

enum class kind { write, read, connect, spawn };

#ifdef TOVRA_FAULT_POINTS
// True when the test's plan makes this operation fail now; counts it either way.
bool now(kind k);
// The plan: the `nth` operation of the kind from now on fails (0: none), and the count restarts.
void plan(kind k, long nth);
// Operations of the kind counted since the plan was made.
long counted(kind k);
// Operations on threads for which `skip` gives true (the test's own) neither count nor fail.
void skipWhen(bool (*skip)());
#else
constexpr bool now(kind) { return false; }
#endif

}  // namespace tovra::fault
