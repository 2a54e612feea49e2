// Starting tovra's apps for calls that need them: at most once per app within 120 seconds,
// across this router's calls (a table of recent starts) and across routers (claim files).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/manifest.h"

namespace tovra {

// Claim files in `folder`, one per app, named by the owner id. Times are wall-clock times.
using wallTime = std::chrono::system_clock::time_point;
bool claimStart(std::string_view folder, std::string_view id, wallTime now);
bool claimEnded(std::string_view path);
bool processAlive(int64_t pid);
void recordStart(std::string_view folder, std::string_view id, int64_t pid);
bool releaseStart(std::string_view folder, std::string_view id, int64_t pid);

// The router's default app start hook, with its table of recent starts.
class appStarter {
 public:
  // `folder` is the claim folder ("starting" in the router's folder).
  explicit appStarter(std::string folder);
  // True when the app is being started (now, recently, or by another router); false with the
  // reason for the AI app when it cannot be started.
  std::pair<bool, std::string> startApp(const manifestOwner& owner);

 private:
  struct state {
    std::mutex mu;  // held for a whole start, and by the waiting tasks
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> starts;
  };
  std::string folder_;
  std::shared_ptr<state> state_;
};

}  // namespace tovra
