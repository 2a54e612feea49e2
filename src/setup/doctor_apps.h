// Doctor's checks of the AI apps: each app's state as `clients` reads it, whether its settings
// file is one the app itself can read, and for an app with the router's entry, whether the
// entry's command is there and is this router, and how the entry fares started as the app
// starts it.
#pragma once

#include <string>
#include <vector>

#include "setup/clients_table.h"
#include "setup/doctor_report.h"

namespace tovra {

// Checks the rows; without `named`, only those found on this machine or with a settings file.
// `router` is the router's path, `engineInstalled` whether this machine has tovra's engine.
void checkApps(report& r, const std::vector<const agentClient*>& rows, bool named, const std::string& router,
               bool engineInstalled);

}  // namespace tovra
