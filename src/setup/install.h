// The router's installed copy: where it lives, copying this build there without ever replacing a
// newer or a signed copy or breaking a running one, and reading an installed copy's version.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovra {

// The router's path: "tovra-mcp" in the router's folder, made absolute against the working
// folder, since AI apps start it by this path from wherever they run.
std::string stablePath();

// The running executable's file, absolute, with its links resolved when that works.
Error runningRouter(std::string& out);

// What `install` did.
struct installResult {
  std::string path;  // the router's path; empty on failure
  bool changed = false;
  Error err;
};

// Copies the running executable to `stablePath`. Nothing changes when the router runs from there
// already, when the installed copy is this build byte for byte (its signature file is then
// brought in line), when it reports a newer version, or when it is signed and this build is not.
// Otherwise the new copy is written beside it as ".new" (0755), the old one is renamed aside (so
// that routers running from it keep running) and the new one is renamed into place.
installResult install();

// Copies the source's signature file (path + ".sig") to the target's, unless it is missing or
// the target has the same one already.
Error copySignature(const std::string& source, const std::string& target);

// The version that the router at path reports for "--version" (within 20 seconds), without the
// leading "tovra-mcp "; empty when it cannot be run, fails or is stopped.
std::string installedVersion(const std::string& path);

// A release version's three numbers.
struct versionNumbers {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

// The numbers of a text of three dot-separated decimal numbers without any "-"; none otherwise.
std::optional<versionNumbers> parseVersion(std::string_view text);

// True when a is a version and strictly newer than b; any version is newer than a text that
// is not one.
bool newerVersion(std::string_view a, std::string_view b);

// The command "install" [-json]: runs `install` and answers in a line of text or in JSON.
int installCommand(const std::vector<std::string>& args, std::ostream& out);

}  // namespace tovra
