// Whole lines out to a descriptor (the router's standard output), one message per line, never
// interleaved: each line is written with its parts gathered by writev, and lines sent while the
// thread gathers writes (base/batch.h) go out together, in the order they were sent.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tovra {

class lineWriter : public std::enable_shared_from_this<lineWriter> {
 public:
  static std::shared_ptr<lineWriter> make(int fd);

  // Writes the parts and a line break as one line. A failed write is dropped: the reader has gone.
  void line(const std::string_view* parts, size_t count);

 private:
  explicit lineWriter(int fd);
  void flush();
  void writeLocked(const std::string_view* parts, size_t count);

  std::mutex mu_;  // serialises whole lines; held across a write
  int fd_;
  bool socket_;
  std::string gathered_;
};

}  // namespace tovra
