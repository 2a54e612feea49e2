// Everything one run needs, in one temporary folder: the router's folder and HOME, the engine
// double's home with its settings and the consent slot seeded (this program allowed, results
// too, so every call is the smallest routed call), a model file and a 4 MiB picture; the engine
// double itself, started first, which every router finds through its descriptor; and how to
// start the router and its peers: the bare C relay, the router on the SDK and the bare C program. The folder goes when the run ends,
// also when it fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "proc.h"

namespace bench {

// The engine double's scripts, by tool: what each benchmark calls.
inline constexpr const char* smallTool = "describe_model";    // answered at once with a short text
inline constexpr const char* pictureTool = "calculate";       // answered at once, naming the picture
inline constexpr const char* held200Tool = "sensitivity";     // held until 200 calls wait
inline constexpr const char* held10000Tool = "list_windows";  // held until 10,000 calls wait
inline constexpr size_t pictureBytes = 4 * 1024 * 1024;       // the most the router passes on

struct programs {
  std::string router, engine, bare, relay, sdkScript;
};

class world {
 public:
  explicit world(programs p);
  ~world();
  world(const world&) = delete;
  world& operator=(const world&) = delete;

  std::unique_ptr<child> startRouter() const;
  std::unique_ptr<child> startRelay() const;
  std::unique_ptr<child> startSdkRouter() const;
  std::unique_ptr<child> startBare() const;

  const std::string& socket() const { return socket_; }
  const std::string& model() const { return model_; }
  const std::string& picture() const { return picture_; }
  const std::string& log() const { return log_; }

  // Ends the engine double and removes the folder; what a failed run does too.
  void cleanUp();

 private:
  programs programs_;
  std::string dir_, log_, engineHome_, socket_, model_, picture_;
  std::vector<std::string> env_;
  std::unique_ptr<child> engine_;
};

}  // namespace bench
