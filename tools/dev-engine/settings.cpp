// The engine double's settings and control files, read again when either changed, and where its
// socket lives.
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "dev-engine/internal.h"
#include "engine/pipe.h"
#include "os/atomic_write.h"
#include "os/files.h"
#include "os/paths.h"

namespace tovra::dev {

namespace {

// Mixes in one byte at a time, with the multiplication wrapping at 64 bits, so the same text gives
// the same number in every process. Reading the bytes as unsigned keeps those above 127 from being
// sign-extended before the xor.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// Treats a null member like a missing one and accepts a value that is not an object, giving a null
// pointer in each case. The helpers below build on it and so need no such checks. The pointer
// leads into obj, so it must not outlive it.
const json::Value* member(const json::Value& obj, std::string_view key) {
  if (!obj.isObject()) return nullptr;
  const json::Value* m = obj.get(key);
  return m && !m->isNull() ? m : nullptr;
}

// A value of another type gives the fallback and is not converted: the number 5 does not become
// "5".
std::string textOf(const json::Value& obj, std::string_view key, std::string_view fallback) {
  const json::Value* m = member(obj, key);
  return m && m->isString() ? m->str() : std::string(fallback);
}

// A number that asInt64 cannot give is taken as a double and its fraction cut off, so 2.9 yields
// 2. A string such as "5" yields the fallback.
int64_t intOf(const json::Value& obj, std::string_view key, int64_t fallback) {
  const json::Value* m = member(obj, key);
  if (!m || !m->isNumber()) return fallback;
  if (auto i = m->asInt64()) return *i;
  if (auto d = m->asDouble()) return static_cast<int64_t>(*d);
  return fallback;
}

// Only a JSON true counts; 1 and "true" give false.
bool flagOf(const json::Value& obj, std::string_view key) {
  const json::Value* m = member(obj, key);
  return m && m->isBool() && m->boolean();
}

// Device and inode are part of the stamp so that a file replaced by another of the same size and
// time is still seen as changed. A file that cannot be examined gives the default stamp, so its
// appearing or vanishing is a change as well.
settingsStore::stamp settingsStore::stampOf(const std::string& path) {
  stamp s;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
#ifdef __APPLE__
  s.mtimeNs = int64_t{st.st_mtimespec.tv_sec} * 1000000000 + st.st_mtimespec.tv_nsec;
#else
  s.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
#endif
  return s;
}

// Returns a merged copy of both files and reads them only when a stamp differs from the stored
// one. File access happens outside the lock, so two threads may load at once, and the later one to
// finish sets the stored result.
json::Value settingsStore::current() {
  const std::string settingsPath = joinPath(home_, "dev-engine.json");
  const std::string controlPath = joinPath(home_, "control.json");
  // Taken before the files are read. If one changes in between, the older stamp is stored and the
  // next call reads again, where a stamp taken afterwards could hide the change.
  stamp a = stampOf(settingsPath), b = stampOf(controlPath);
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (loaded_ && a == settingsStamp_ && b == controlStamp_) return merged_;
  }
  json::Value merged = json::Value::object();
  // The control file comes second, so its members replace settings of the same name. The merge is
  // shallow: an object value is replaced whole, not joined.
  for (const std::string* path : {&settingsPath, &controlPath}) {
    std::string text;
    json::Value v;
    // A file that is missing, not JSON or not an object is skipped, and the other one still
    // counts.
    if (readFile(*path, text) || json::parse(text, v) || !v.isObject()) continue;
    for (const auto& m : v.members()) merged.set(m.key, m.value);
  }
  std::lock_guard<std::mutex> guard(mu_);
  loaded_ = true;
  settingsStamp_ = a;
  controlStamp_ = b;
  merged_ = merged;
  return merged;
}

// Reads, merges and writes back, so members not named stay as they were: {"a":1,"b":2} with
// {"a":3} gives a 3 and b 2. A null is stored rather than removing the member, and it then hides
// the setting of that name, as member treats it as absent.
Error updateControl(std::string_view home, const json::Value& members) {
  if (!members.isObject()) return Error("the control members must be a JSON object");
  const std::string path = joinPath(home, "control.json");
  json::Value control = json::Value::object();
  std::string text;
  if (!readFile(path, text)) {
    json::Value old;
    // An old file that is unreadable or not an object is dropped, and the new members start a
    // fresh one.
    if (!json::parse(text, old) && old.isObject()) control = old;
  }
  json::Value out = json::Value::object();
  for (const auto& m : control.members()) out.set(m.key, m.value);
  for (const auto& m : members.members()) out.set(m.key, m.value);
  if (Error err = mkdirAll(home, 0700)) return err;
  return writeFileAtomic(path, json::encode(out, json::indented(false)) + "\n", 0600);
}

// Replaces the whole settings file without merging, unlike updateControl, and leaves the control
// file alone.
Error writeSettings(std::string_view home, const json::Value& settings) {
  if (Error err = mkdirAll(home, 0700)) return err;
  return writeFileAtomic(joinPath(home, "dev-engine.json"), json::encode(settings, json::indented(false)) + "\n",
                         0600);
}

std::string socketPathFor(std::string_view home) {
  std::string path = joinPath(home, "sidecar.sock");
  // A Unix socket address holds only a short path, so a deep home needs the shorter name built
  // below.
  if (path.size() <= maxSocketPath()) return path;
  static const char digits[] = "0123456789abcdef";
  std::string hash;
  // Takes the lowest four bits first and puts each digit in front, so the text reads from the
  // highest digit down and is always 16 long, leading zeros included.
  for (uint64_t h = fnv1a(home), i = 0; i < 16; i++, h >>= 4) hash.insert(hash.begin(), digits[h & 15]);
  // The name depends only on the user id and the home's text, so each run finds the same socket.
  // The home must be spelled the same way each time, as another spelling of the folder gives
  // another hash.
  return format("/tmp/tovra-dev-engine-%d-%s.sock", static_cast<int64_t>(::getuid()), hash);
}

}  // namespace tovra::dev
