// An output stream over a descriptor, for the commands' answers: the program keeps the standard
// library's own streams (and their start-up cost) out of server mode entirely.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace tovra {

class fdStreambuf : public std::streambuf {
 public:
  explicit fdStreambuf(int fd) : fd_(fd) {}
  ~fdStreambuf() override { sync(); }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  int fd_;
  std::string pending_;
};

// Writes to the descriptor; flushed when flushed or destroyed.
class fdOstream : public std::ostream {
 public:
  explicit fdOstream(int fd) : std::ostream(nullptr), buf_(fd) { rdbuf(&buf_); }
  ~fdOstream() override { flush(); }

 private:
  fdStreambuf buf_;
};

}  // namespace tovra
