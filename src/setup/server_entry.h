// The router's entry as an AI app reads it from its settings: the program it starts, with which
// arguments and which environment, so that the entry can be started the way the app starts it.
#pragma once

#include <string>
#include <vector>

namespace tovra {

struct serverEntry {
  std::string Command;                // the program, a path or a name looked up on the search path
  std::vector<std::string> Args;      // the arguments after the program
  std::vector<std::string> Env;       // "NAME=value" entries the app adds to the environment
  std::vector<std::string> EnvVars;   // Codex only: variables of its own environment it passes on
  std::string Cwd;                    // the working folder, when the entry names one
};

}  // namespace tovra
