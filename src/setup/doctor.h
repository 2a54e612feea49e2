// The command "doctor": why an AI app cannot use tovra, and what to do. It checks the router, its
// installed copy and manifests, tovra's engine, each AI app's entry started as that app starts
// it, and the consent records, and changes nothing unless asked to start the engine.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tovra {

// doctor [-json] [-start] [ID...]: 0 when no check failed, 1 when one did, 2 on a usage error.
int doctor(const std::vector<std::string>& args, std::ostream& out);

}  // namespace tovra
