// Running a program to its end and collecting its output, within a time limit and for as long
// as a cancellation token lets it: what the dialogs, the installer and the settings checks use.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "os/process.h"
#include "run/cancel.h"

namespace tovra {

// What `runCollect` gives.
struct collected {
  std::string stdoutText;  // standard output, with standard error when that was merged
  std::string stderrText;  // standard error when it was piped on its own
  exitStatus status;  // when the program could not start, its waitErr is the start error
  bool timedOut = false;
  // None when the program ran and exited with status 0; else why not: the start error, the
  // time limit (wrapping errTimeLimit), or the end status's error.
  Error err;
};

// The identity of the error `runCollect` gives when its time limit passes.
extern const Error::constant errTimeLimit;  // "the time limit passed"

// Runs the program to its end and collects its output. Standard output is always piped;
// standard error as the setup says (`pipe` into `stderrText`, `merge` into `stdoutText`); a piped
// standard input is closed at once. Both pipes are read together, so a program that fills one
// never blocks. When `timeout` passes first, the process (and its process group when detached)
// is killed, the pipes are let go and the error says so; what was read until then is kept.
// When `stop` is cancelled first, the same happens, and the error is the token's.
collected runCollect(processSetup setup, std::optional<steadyClock::duration> timeout = std::nullopt,
                     const cancelToken& stop = {});

}  // namespace tovra
