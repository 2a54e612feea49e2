// A temporary folder for one test, removed with everything in it when the test ends, and small
// helpers to put files into it.
#pragma once

#include <string>
#include <string_view>

namespace tovra::testing {

class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of a name inside the folder.
  std::string at(std::string_view name) const;
  // Writes a file (making its folders), with the given mode; gives its path.
  std::string write(std::string_view name, std::string_view content, unsigned mode = 0644) const;
  // The file's content, or "<missing>" when it cannot be read.
  std::string read(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace tovra::testing
