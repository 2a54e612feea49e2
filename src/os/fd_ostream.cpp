/*
 * Gathers output in memory, however much there is, until a sync writes it out.
 */
#include "os/fd_ostream.h"

#include "os/fd_write.h"

namespace tovra {

fdStreambuf::int_type fdStreambuf::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) pending_ += traits_type::to_char_type(c);
  return traits_type::not_eof(c);
}

std::streamsize fdStreambuf::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<size_t>(n));
  return n;
}

int fdStreambuf::sync() {
  if (pending_.empty()) return 0;
  int err = writeFull(fd_, pending_);
  // Cleared even after a failed write, so the destructor's sync cannot repeat bytes already sent.
  pending_.clear();
  return err == 0 ? 0 : -1;
}

}  // namespace tovra
