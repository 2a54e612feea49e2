// Doctor's checks of tovra's engine service: whether it is installed, naming where it was looked
// for; whether it runs and what it says of itself, starting it only when asked to; and, read
// only, the consent records that it keeps for the AI apps.
#pragma once

#include <memory>

#include "engine/engine_client.h"
#include "setup/doctor_report.h"

namespace tovra {

struct engineFindings {
  bool installed = false;                 // a Java runtime and an engine jar were found
  std::shared_ptr<engineClient> client;   // connected to the running engine service, or null
};

// With `start`, an engine service that does not run is started as a tool call would start it.
engineFindings checkEngine(report& r, bool start);

// The AI apps in the consent records: allowed, denied or never asked, and whether each may
// read results. Nothing is written.
void checkConsent(report& r, engineClient& engine);

}  // namespace tovra
