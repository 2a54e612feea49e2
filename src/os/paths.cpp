/*
 * Handles paths as plain text split at "/", except for realPath, which asks the system to resolve
 * links. cleanPath is the centre: dirName and joinPath pass their results through it, and isClean
 * spares a path that is clean already from being rebuilt. Since cleaning does not look at the
 * disk, "a/../b" becomes "b" even where "a" is a link that leads elsewhere.
 */
#include "os/paths.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tovra {

namespace {

std::string str(std::string_view s) { return std::string(s); }

// Whether cleanPath would give the path back unchanged: not empty, no empty element (no "//",
// no "/" at the end but the root itself) and no "." or ".." element. Nearly every path the
// router builds is clean already, and a start builds dozens.
bool isClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  size_t start = path[0] == '/' ? 1 : 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash - start);  // to the end when there is no slash
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return str(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays on so that "/b" leaves "/" and not an empty text, which would clean to ".";
  // for "a/b", cleanPath takes it off "a/" again.
  return cleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string cleanPath(std::string_view path) {
  if (isClean(path)) return str(path);
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> kept;
  size_t ups = 0;  // leading ".." kept in a relative path
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real name can be cancelled: in "../../a/.." ups is 2, so the last ".." removes "a"
      // and "../.." remains. In a rooted path a ".." with nothing to cancel is dropped: "/../a"
      // gives "/a".
      if (kept.size() > ups) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);
        ups++;
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); i++) {
    if (i) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  size_t size = 0;
  // One byte more for each part covers its separator, so the text is joined without growing again.
  for (auto part : parts) size += part.size() + 1;
  joined.reserve(size);
  bool any = false;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined += part;
    any = true;
  }
  // Without this return, cleanPath would turn the empty text into ".".
  if (!any) return std::string();
  return isClean(joined) ? joined : cleanPath(joined);
}

std::string lastElement(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos) return std::string(path);
  return std::string(path.substr(cut + 1));
}

bool samePath(std::string_view a, std::string_view b) { return a == b; }

Error realPath(std::string_view path, std::string& out) {
  std::string p = str(path);
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return Error::sys(errno, "realpath", p);
  out = resolved;
  // realpath allocated the result with malloc, so the caller has to free it.
  std::free(resolved);
  return {};
}

}  // namespace tovra
