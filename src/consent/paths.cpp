/*
 * Compares and cuts paths purely as text, never consulting the file system.
 */
#include "consent/paths.h"

namespace tovra::paths {

bool samePath(std::string_view a, std::string_view b) { return a == b; }

std::string baseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos) return std::string(path);
  // For "a/b/", cut + 1 equals the size, which substr accepts, giving "".
  return std::string(path.substr(cut + 1));
}

}  // namespace tovra::paths
