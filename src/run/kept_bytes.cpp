#include "run/kept_bytes.h"

#include <functional>
#include <mutex>
#include <vector>

namespace tovra::keptBytes {

namespace {

struct entry {
  uint64_t id;
  std::string_view bytes;
  std::shared_ptr<const void> owner;
};

struct list {
  std::mutex mu;
  std::vector<entry> entries;  // a few at most: one for each long line still in use
  uint64_t lastId = 0;
};
list& kept() {
  static list* l = new list;  // never destroyed: a pool thread may write as the process ends
  return *l;
}

}  // namespace

listing::listing(std::shared_ptr<const void> owner, std::string_view bytes) {
  list& l = kept();
  std::lock_guard<std::mutex> guard(l.mu);
  id_ = ++l.lastId;
  l.entries.push_back({id_, bytes, std::move(owner)});
}

listing::~listing() {
  if (id_ == 0) return;
  std::shared_ptr<const void> owner;  // let go outside the lock: it may free the bytes
  list& l = kept();
  std::lock_guard<std::mutex> guard(l.mu);
  for (auto it = l.entries.begin(); it != l.entries.end(); ++it) {
    if (it->id == id_) {
      owner = std::move(it->owner);
      l.entries.erase(it);
      break;
    }
  }
}

std::shared_ptr<const void> ownerOf(std::string_view part) {
  list& l = kept();
  std::lock_guard<std::mutex> guard(l.mu);
  std::less<const char*> before;
  for (const auto& e : l.entries) {
    const char* end = e.bytes.data() + e.bytes.size();
    if (!before(part.data(), e.bytes.data()) && !before(end, part.data() + part.size())) return e.owner;
  }
  return nullptr;
}

}  // namespace tovra::keptBytes
