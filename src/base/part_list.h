// Room for the parts of one message (views of its pieces, written together): on the stack for
// the usual few, on the heap for any more, so that no part is ever left out.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tovra {

class partList {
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
  std::string_view few_[onStack];
  std::vector<std::string_view> many_;
  std::string_view* data_ = few_;
};

}  // namespace tovra
