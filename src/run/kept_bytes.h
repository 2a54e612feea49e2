// Bytes that stay alive while a shared owner holds them (a long request line that a call reads
// from), listed so that a write that has to wait takes a share of their owner instead of a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tovra::keptBytes {

// Bytes shorter than this are not worth listing: a write copies them at little cost.
constexpr size_t worthListing = size_t{64} << 10;

// Keeps `bytes` listed, with the owner that keeps them alive, until it goes.
class listing {
 public:
  listing() = default;
  listing(std::shared_ptr<const void> owner, std::string_view bytes);
  ~listing();
  listing(const listing&) = delete;
  listing& operator=(const listing&) = delete;

 private:
  uint64_t id_ = 0;
};

// The owner of listed bytes that hold all of `part`; none when no listing does.
std::shared_ptr<const void> ownerOf(std::string_view part);

}  // namespace tovra::keptBytes
