// Where programs are: a program on the search path, and the running program's own file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovra {

// The running program's file as the system reports it (not resolved further).
Error executablePath(std::string& out);

// The fixed error inside what lookPath gives when no program of that name is on PATH.
const Error& errNotInPath();
// Finds a program: a name with a "/" is used as it is when it is an executable file; otherwise
// each absolute entry of PATH in order, skipping folders and files that are not executable.
// Relative entries, the empty one included, are never searched: they would resolve against the
// working folder, which belongs to whoever started the router.
Error lookPath(std::string_view name, std::string& out);
// The same with another search path than the router's own (another program's PATH).
Error lookPathIn(std::string_view name, std::string_view searchPath, std::string& out);

}  // namespace tovra
