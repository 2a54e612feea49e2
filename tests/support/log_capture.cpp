/*
 * Points descriptor 2 at a temporary file and reads that file back on request; the destructor
 * restores descriptor 2 from a saved copy and deletes the file.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace tovra::testing {

logCapture::logCapture() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tovra-log-XXXXXX";
  fd_ = mkstemp(tmpl.data());
  if (fd_ < 0) throw std::runtime_error("mkstemp failed");
  file_ = tmpl;
  saved_ = dup(2);
  dup2(fd_, 2);
}

logCapture::~logCapture() {
  dup2(saved_, 2);
  close(saved_);
  close(fd_);
  unlink(file_.c_str());
}

std::string logCapture::text() {
  std::string out;
  char buf[4096];
  for (off_t off = 0;;) {
    // pread takes its own offset: descriptor 2 shares its file position with fd_, so a plain read
    // would move the place where the next log line lands.
    ssize_t n = pread(fd_, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

int logCapture::count(const std::string& fragment) {
  std::istringstream in(text());
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(fragment) != std::string::npos) n++;
  }
  return n;
}

}  // namespace tovra::testing
