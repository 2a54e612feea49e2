/*
 * Makes a folder with a unique name under TMPDIR, or under /tmp when that is unset or empty, and
 * deletes the whole tree in the destructor. Names passed to write and read are joined to that
 * folder by at.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tovra::testing {

tempDir::tempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tovra-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

tempDir::~tempDir() {
  std::error_code ec;
  // Owner rights are added back first, since a folder a test made read-only could not be emptied.
  // The error code keeps both calls from throwing file system errors out of the destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string tempDir::at(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string tempDir::write(std::string_view name, std::string_view content, unsigned mode) const {
  std::string p = at(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(p.c_str(), mode);
  return p;
}

std::string tempDir::read(std::string_view name) const {
  std::ifstream f(at(name), std::ios::binary);
  if (!f) return "<missing>";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace tovra::testing
