// The engine wire's framing, written once for both of its ends (the router's connection and the
// engine double): a "Content-Length" header block, then the body, with bounds on what is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/stream.h"

namespace tovra {

// Bounds on what the engine service may send, so that a broken or hostile peer cannot make the
// router exhaust its memory. A header line is a few dozen bytes in practice; bodies carry tool
// answers with figures and pictures of models, which stay far below the body bound. A frame over
// either bound fails the connection with a reason that names the bound.
constexpr size_t maxHeaderLine = 65536;               // bytes, LF included
constexpr int64_t maxFrameBody = int64_t{256} << 20;  // 268,435,456 bytes

// Reads one frame (header block and body) and gives its body. Errors: the stream's own (errEOF at
// its end, also in the middle of a header block), "a frame without Content-Length", a header line
// or a body over its bound, and errUnexpectedEOF for a short body.
Error readFrame(bufReader& in, std::string& body);
// The same, giving the body as a view that stays valid until the next read: into the reader's
// buffer when the whole body lies there, so that it is not copied, else into `room`.
Error readFrame(bufReader& in, std::string& room, std::string_view& body);

// The header block of a frame around a body of this size, written at `out`, which has room for
// `maxFrameHeader` bytes; gives its length.
constexpr size_t maxFrameHeader = 48;
size_t writeFrameHeader(char* out, size_t bodySize);

// The whole bytes of one frame around a body: "Content-Length: N\r\n\r\n" and the body.
std::string frameBytes(std::string_view body);

}  // namespace tovra
