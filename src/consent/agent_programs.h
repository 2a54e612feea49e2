// Reading the process chain and code signatures through macOS's "ps" and "codesign" programs.
// The programs' paths are parameters, so that these run anywhere against stand-ins.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovra {

// How long one run of "ps" or "codesign" may take before identification goes on without it.
inline constexpr std::chrono::seconds psTimeLimit{10};
inline constexpr std::chrono::seconds codesignTimeLimit{30};

// Runs `ps -o ppid= -o comm= -p PID`: the parent's id and the executable's path.
Error psProcessInfo(const std::string& ps, int pid, int& parent, std::string& program);
// Runs `ps -ww -o args= -p PID`: the command line split at runs of white space.
Error psProcessArgs(const std::string& ps, int pid, std::vector<std::string>& words);
// Verifies the app (its innermost bundle, or the path itself) with `codesign --verify`, then
// reads the publisher from `codesign -dv --verbose=2`. Empty when unsigned or unreadable.
std::string codesignPublisher(const std::string& codesign, std::string_view path);

// The parsing of those outputs.
// "  PPID PATH": the first word is the parent's id, the rest (trimmed) the path; output without
// a blank gives an empty path.
Error parseProcessInfo(std::string_view output, int& parent, std::string& program);
// The words between runs of white space.
std::vector<std::string> splitWords(std::string_view text);
// The publisher named by the first "Authority=" line: "Developer ID Application: " dropped,
// a final " (TEAMID)" cut off. Empty without such a line.
std::string publisherFromCodesign(std::string_view output);

}  // namespace tovra
