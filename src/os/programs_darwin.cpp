// macOS: the running program's file, as the dynamic loader reports it.
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstring>

#include "os/programs.h"

namespace tovra {

Error executablePath(std::string& out) {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // gives the size it needs
  std::string buf(size + 1, '\0');
  size = static_cast<uint32_t>(buf.size());
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Error("cannot find executable path");
  buf.resize(std::strlen(buf.c_str()));
  if (buf.empty()) return Error("cannot find executable path");
  out = std::move(buf);
  return {};
}

}  // namespace tovra
