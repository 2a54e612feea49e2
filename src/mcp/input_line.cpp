#include "mcp/input_line.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "run/reuse_alloc.h"

namespace tovra {

namespace {

// The line, its room when that came from malloc, and room in place for a short line; with the
// shared count, one block of 512 bytes.
struct lineBox {
  static constexpr size_t inPlace = 464;
  lineBox() {}  // the bytes are written before they are read: nothing is cleared
  ~lineBox() { std::free(room); }
  lineBox(const lineBox&) = delete;
  lineBox& operator=(const lineBox&) = delete;

  std::string_view text;
  char* room = nullptr;
  char bytes[inPlace];
};

std::shared_ptr<lineBox> newBox() { return std::allocate_shared<lineBox>(reuseAlloc<lineBox>()); }

}  // namespace

sharedLine copyLine(std::string_view bytes) {
  std::shared_ptr<lineBox> box = newBox();
  char* to = box->bytes;
  if (bytes.size() > lineBox::inPlace) {
    to = static_cast<char*>(std::malloc(bytes.size()));
    if (!to) throw std::bad_alloc();
    box->room = to;
  }
  if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
  box->text = std::string_view(to, bytes.size());
  return sharedLine(box, &box->text);
}

sharedLine adoptLine(char* room, std::string_view text) {
  std::shared_ptr<lineBox> box;
  try {
    box = newBox();
  } catch (const std::bad_alloc&) {
    std::free(room);
    throw;
  }
  box->room = room;
  box->text = text;
  return sharedLine(box, &box->text);
}

}  // namespace tovra
