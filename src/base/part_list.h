// Room for the parts of one message (views of its pieces, written together): on the stack for
// the usual few, on the heap for any more, so that no part is ever left out.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tovra {

class partList {
  static_assert(std::is_trivially_copyable_v<std::string_view> && std::is_trivially_destructible_v<std::string_view>,
                "parts may live in raw room");

 public:
  explicit partList(size_t size) {
    if (size > onStack) {
      many_.resize(size);
      data_ = many_.data();
    }
  }
  partList(const partList&) = delete;
  partList& operator=(const partList&) = delete;

  std::string_view* data() { return data_; }
  std::string_view& operator[](size_t i) { return data_[i]; }

 private:
  static constexpr size_t onStack = 16;
  // Raw room, not cleared first: every part is written before it is read, and a list is made
  // for each message sent.
  alignas(std::string_view) unsigned char few_[onStack * sizeof(std::string_view)];
  std::vector<std::string_view> many_;
  std::string_view* data_ = reinterpret_cast<std::string_view*>(few_);
};

}  // namespace tovra
