// Captures what the process writes to standard error (the log) while a test runs, so tests can
// check log lines without a hook in the code under test.
#pragma once

#include <string>

namespace tovra::testing {

class logCapture {
 public:
  logCapture();
  ~logCapture();
  logCapture(const logCapture&) = delete;
  logCapture& operator=(const logCapture&) = delete;

  // Everything written to standard error since the capture began.
  std::string text();
  // The number of lines that contain the fragment.
  int count(const std::string& fragment);

 private:
  int saved_;
  std::string file_;
  int fd_;
};

}  // namespace tovra::testing
