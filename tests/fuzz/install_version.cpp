// libFuzzer target: the version comparison of `install`, which decides whether an installed
// router is kept. The input is three texts, split at NUL bytes. A version reads back from its
// numbers; "newer" is the strict order of the three numbers, and no text that is not a version
// is ever newer than anything.
#include <cstdint>
#include <string>
#include <tuple>

#include "base/format.h"
#include "engine/launch.h"
#include "fuzz_check.h"
#include "setup/install.h"

namespace {

using namespace tovra;

std::optional<std::tuple<int64_t, int64_t, int64_t>> numbers(std::string_view text) {
  auto v = parseVersion(text);
  if (!v) return std::nullopt;
  return std::make_tuple(v->major, v->minor, v->patch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::check;
  std::vector<std::string> t = fuzz::split(fuzz::text(data, size), '\0', 3);
  t.resize(3);

  for (const std::string& s : t) {
    auto n = numbers(s);
    // The engine launch reads the router's own version by the same rule.
    check(n.has_value() == signedBuild(s), "parseVersion and signedBuild disagree", s);
    if (!n) {
      check(!newerVersion(s, "0.0.0") && !newerVersion(s, s), "a text that is no version counts as newer", s);
      continue;
    }
    auto [major, minor, patch] = *n;
    check(major >= 0 && minor >= 0 && patch >= 0, "a version with a negative number", s);
    std::string plain = format("%d.%d.%d", major, minor, patch);
    check(numbers(plain) == n, "a version does not read back from its numbers", s);
    check(!newerVersion(s, plain) && !newerVersion(plain, s), "a version is newer than itself written plainly", s);
    check(newerVersion(s, "1.2.3-beta") && newerVersion(s, ""), "a version is not newer than a text that is none", s);
  }

  const auto &a = t[0], &b = t[1], &c = t[2];
  auto na = numbers(a), nb = numbers(b);
  check(!newerVersion(a, a), "a text is newer than itself", a);
  check(!(newerVersion(a, b) && newerVersion(b, a)), "two texts each newer than the other");
  if (na && nb) check(newerVersion(a, b) == (*na > *nb), "newer is not the order of the numbers");
  if (newerVersion(a, b) && newerVersion(b, c)) check(newerVersion(a, c), "newer is not transitive");
  return 0;
}
