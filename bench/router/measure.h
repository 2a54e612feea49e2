// The measurements of one run, each taking turns between the router and its peers.
#pragma once

#include "figures.h"
#include "world.h"

namespace bench {

// Calls through one long-lived router, a direct client and the SDK server: 1, 16 and 64 in
// flight, then a 5 MB arguments line and a 4 MiB picture answer.
void measureCalls(const world& w, const plan& p, figures& f);
// Start to the answer to initialize: the router, the bare C program and the SDK server.
void measureStarts(const world& w, const plan& p, figures& f);
// Fresh routers' peak memory and threads: idle, after calls one at a time, with 200 and with
// 10,000 calls held in flight, and after a 50 MB line.
void measureMemory(const world& w, const plan& p, figures& f);

// Says what the run does now, with the time since the first call.
void phase(const char* what);

}  // namespace bench
