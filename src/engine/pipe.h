// The client end of the engine service's Unix domain socket: connecting within a time-out.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "engine/stream.h"
#include "run/cancel.h"

namespace tovra {

// Connects to the Unix domain socket at `path`, giving up after `timeout`. Errors read
// "dial unix PATH: " and the system's reason ("Connection timed out" when the time ran out).
Error dialPipe(std::string_view path, steadyClock::duration timeout, std::shared_ptr<byteStream>& out);

// The longest socket path this system's socket addresses hold.
size_t maxSocketPath();

}  // namespace tovra
