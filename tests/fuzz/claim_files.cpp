// libFuzzer target: the claim files that keep two routers from starting the same app. The first
// byte says whether the claim file is fresh or 121 seconds old and which app process id the
// router records; the rest is the claim file's text, in which "$PID" stands for this process's
// id. Whatever the file holds: a router that does not own it changes nothing with a record or a
// release; a stale claim is always taken over; a claim taken reads as this router's, keeps its
// time through the record of the app's process id, and goes with that process's release.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stamp.h"
#include "engine/app_start.h"
#include "fuzz_check.h"
#include "os/files.h"
#include "os/paths.h"

namespace {

using namespace tovra;
using fuzz::check;

constexpr std::string_view app = "explorer";

// The claim folder, in memory where the system has a memory file system: recording an app's
// process id flushes the claim file to disk.
const std::string& folder() {
  static const std::string* path = [] {
    std::error_code err;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", err) ? "/dev/shm"
                                                                               : std::filesystem::temp_directory_path();
    auto* made = new std::string((base / "fuzz_claims.XXXXXX").string());
    if (::mkdtemp(made->data()) == nullptr) fuzz::fail("mkdtemp");
    std::atexit([] { std::filesystem::remove_all(folder()); });
    return made;
  }();
  return *path;
}

std::vector<std::string> fieldsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string contents(const std::string& path) {
  std::string text;
  return readFile(path, text) ? "<none>" : text;
}

fileTime modified(const std::string& path) {
  fileTime t{};
  check(!modTime(path, t), "the claim file has no time");
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool stale = data[0] & 1;
  const int64_t appPid = 2 + (data[0] >> 1);
  std::string text(fuzz::text(data + 1, size - 1));
  const std::string own = std::to_string(::getpid());
  for (size_t at; (at = text.find("$PID")) != std::string::npos;) text.replace(at, 4, own);

  const std::string path = joinPath(folder(), app);
  check(!writeFile(path, text, 0600), "cannot write the claim file");
  const auto now = std::chrono::system_clock::now();
  const fileTime claimedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(now) -
                             (stale ? std::chrono::seconds(121) : std::chrono::seconds(0));
  check(!setFileTimes(path, claimedAt, claimedAt), "cannot date the claim file");
  (void)claimEnded(path);

  std::vector<std::string> f = fieldsOf(text);
  const bool ours = f.size() >= 2 && f[0] == own;
  if (!ours) {
    recordStart(folder(), app, appPid);
    check(!releaseStart(folder(), app, 0) && !releaseStart(folder(), app, appPid), "released another's claim");
    check(contents(path) == text, "another router's claim changed", text);
  } else {
    recordStart(folder(), app, appPid);
    check(contents(path) == format("%s %s %d\n", f[0], f[1], appPid), "the app's process id was not recorded", text);
    check(modified(path) == claimedAt, "recording changed the claim's time");
    text = contents(path);
  }

  const bool claimed = claimStart(folder(), app, now);
  if (stale) check(claimed, "a claim older than 120 seconds was not taken over", text);
  if (!claimed) {
    check(contents(path) == text, "a claim not taken changed", text);
    return 0;
  }
  check(contents(path) == format("%s %s\n", own, utcStamp(now)), "the claim is not this router's", contents(path));
  check(modified(path) == std::chrono::time_point_cast<std::chrono::nanoseconds>(now), "the claim is not dated now");
  check(!claimStart(folder(), app, now), "a live claim of this router was taken again");

  recordStart(folder(), app, appPid);
  check(fieldsOf(contents(path)).size() == 3, "the app's process id was not recorded");
  check(modified(path) == std::chrono::time_point_cast<std::chrono::nanoseconds>(now), "recording changed the time");
  check(!releaseStart(folder(), app, 0) && !releaseStart(folder(), app, appPid + 1), "released with the wrong id");
  check(releaseStart(folder(), app, appPid) && !exists(path), "the claim was not released");
  return 0;
}
