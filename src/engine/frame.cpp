#include "engine/frame.h"

#include <charconv>
#include <cstring>

#include "base/format.h"
#include "base/number.h"
#include "base/text.h"

namespace tovra {

namespace {

// The header block as the engine writes it, "Content-Length: N\r\n\r\n", whole in the buffer:
// read in one step. Anything else, or a length over the bound, is left to the full reading.
bool plainHeader(bufReader& in, int64_t& length) {
  constexpr std::string_view name = "Content-Length: ";
  std::string_view have = in.buffered();
  if (have.size() < name.size() + 5 || have.substr(0, name.size()) != name) return false;
  size_t i = name.size();
  int64_t n = 0;
  for (; i < have.size() && i < name.size() + 12 && have[i] >= '0' && have[i] <= '9'; i++) n = n * 10 + (have[i] - '0');
  if (i == name.size() || have.substr(i, 4) != "\r\n\r\n" || n > maxFrameBody) return false;
  in.skip(i + 4);
  length = n;
  return true;
}

}  // namespace

Error readFrame(bufReader& in, std::string& body) {
  std::string_view view;
  if (Error err = readFrame(in, body, view)) return err;
  if (view.data() != body.data()) body.assign(view);
  return {};
}

namespace {

Error readBody(bufReader& in, size_t length, std::string& room, std::string_view& body) {
  if (std::string_view have = in.buffered(); have.size() >= length) {
    body = have.substr(0, length);
    in.skip(length);
    return {};
  }
  Error err = in.readFull(length, room);
  body = room;
  return err;
}

}  // namespace

Error readFrame(bufReader& in, std::string& room, std::string_view& body) {
  room.clear();
  body = {};
  // A frame mostly comes in a read of its own: the buffer is filled here, where the usual header
  // block is then read in one step. An error with nothing read is given as a header line's would.
  if (in.buffered().empty()) {
    if (Error err = in.fill(); err && in.buffered().empty()) return err;
  }
  if (int64_t plain; plainHeader(in, plain)) return readBody(in, static_cast<size_t>(plain), room, body);
  int64_t length = -1;
  bool outOfRange = false;
  for (;;) {
    std::string_view line;
    if (Error err = in.readLine(line, maxHeaderLine)) {
      if (err.is(errLongLine)) return Error(format("a header line longer than %d bytes", maxHeaderLine));
      return err;
    }
    size_t n = line.size();
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) n--;
    if (n == 0) break;
    std::string_view header(line.data(), n);
    size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equalFoldASCII(trimSpace(header.substr(0, colon)), "Content-Length")) continue;
    std::string_view value = trimSpace(header.substr(colon + 1));
    int64_t parsed = 0;
    outOfRange = false;
    if (parseInt64(value, parsed)) {
      length = parsed;
    } else if (decimalShape(value)) {
      // A decimal number beyond 64 bits: no body of that size is accepted anyway.
      outOfRange = value[0] != '-';
      length = outOfRange ? maxFrameBody + 1 : -1;
    } else {
      length = 0;
    }
  }
  if (length < 0) return Error("a frame without Content-Length");
  if (outOfRange) return Error(format("a frame body over the limit of %d bytes", maxFrameBody));
  if (length > maxFrameBody) {
    return Error(format("a frame body of %d bytes, over the limit of %d bytes", length, maxFrameBody));
  }
  return readBody(in, static_cast<size_t>(length), room, body);
}

size_t writeFrameHeader(char* out, size_t bodySize) {
  constexpr std::string_view name = "Content-Length: ";
  std::memcpy(out, name.data(), name.size());
  char* at = std::to_chars(out + name.size(), out + maxFrameHeader - 4, bodySize).ptr;
  std::memcpy(at, "\r\n\r\n", 4);
  return static_cast<size_t>(at + 4 - out);
}

std::string frameBytes(std::string_view body) {
  char header[maxFrameHeader];
  std::string out(header, writeFrameHeader(header, body.size()));
  out.append(body);
  return out;
}

}  // namespace tovra
