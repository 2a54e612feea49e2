// What the home folder needs of the operating system: the account database; implemented in
// home_linux.cpp and home_darwin.cpp. Only home.cpp includes it.
#pragma once

#include <sys/types.h>

#include <string>

namespace tovra::detail {

// The user's home folder from the system's account database; false when it has none.
bool accountHome(uid_t uid, std::string& out);

}  // namespace tovra::detail
