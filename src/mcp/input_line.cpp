#include "mcp/input_line.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "run/reuse_alloc.h"

namespace tovra {

namespace {

// The line, its room when that came from malloc, and room in place for a short line; with the
// shared count, one block of `block` bytes. Two sizes, so that a call held for long keeps little
// more than its line.
template <size_t block>
struct lineBox {
  static constexpr size_t inPlace = block - 48;
  lineBox() {}  // the bytes are written before they are read: nothing is cleared
  ~lineBox() {
    if (room) std::free(room);  // most lines fit in place: no call into the allocator for them
  }
  lineBox(const lineBox&) = delete;
  lineBox& operator=(const lineBox&) = delete;

  std::string_view text;
  char* room = nullptr;
  char bytes[inPlace];
};

template <size_t block>
sharedLine lineIn(std::string_view bytes, char* room) {
  using box = lineBox<block>;
  static_assert(sizeof(box) + 16 <= block, "the box and its count fit the block");
  std::shared_ptr<box> b;
  try {
    b = std::allocate_shared<box>(reuseAlloc<box>());
  } catch (const std::bad_alloc&) {
    std::free(room);
    throw;
  }
  if (room) {
    b->room = room;
    b->text = bytes;
  } else {
    if (!bytes.empty()) std::memcpy(b->bytes, bytes.data(), bytes.size());
    b->text = std::string_view(b->bytes, bytes.size());
  }
  return sharedLine(b, &b->text);
}

}  // namespace

sharedLine copyLine(std::string_view bytes) {
  if (bytes.size() <= lineBox<256>::inPlace) return lineIn<256>(bytes, nullptr);
  if (bytes.size() <= lineBox<512>::inPlace) return lineIn<512>(bytes, nullptr);
  char* room = static_cast<char*>(std::malloc(bytes.size()));
  if (!room) throw std::bad_alloc();
  std::memcpy(room, bytes.data(), bytes.size());
  return lineIn<256>(std::string_view(room, bytes.size()), room);
}

sharedLine adoptLine(char* room, std::string_view text) { return lineIn<256>(text, room); }

}  // namespace tovra
