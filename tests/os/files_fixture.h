// The fixture of the tests of files, paths and programs: a fresh folder per test, with helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "os/files.h"
#include "os/paths.h"

namespace tovra {

// A fresh folder per test, removed afterwards; the umask is fixed at 022 meanwhile.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovra-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::umask(oldMask_);
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_, ec)) {
      if (e.is_directory(ec) && !e.is_symlink(ec)) ::chmod(e.path().c_str(), 0700);
    }
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }
  void put(std::string_view rel, std::string_view data = "x", mode_t mode = 0644) const {
    ASSERT_TRUE(mkdirAll(dirName(path(rel)), 0755).ok());
    ASSERT_TRUE(writeFile(path(rel), data, mode).ok());
    ASSERT_EQ(::chmod(path(rel).c_str(), mode), 0);
  }
  mode_t modeOf(std::string_view rel) const {
    struct stat st;
    EXPECT_EQ(::lstat(path(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  // The names in a folder, sorted.
  std::vector<std::string> names(std::string_view rel = "") const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(rel.empty() ? dir_ : path(rel))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  mode_t oldMask_ = 022;
};

}  // namespace tovra
