// The steps that tovra's installer drives: list the AI apps it can offer, then install the router,
// connect the ticked apps, disconnect the unticked ones and keep the user's answers.
#pragma once

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovra {

// The answers file in the router's folder, kept for the Vozudazo app.
std::string installerAnswersFile();

// The command "installer" list [--out file] | finish [--connect ids] [--leave ids].
int installer(const std::vector<std::string>& args, std::ostream& out);

// Three lines per app that can be offered (found, not set up by hand): its id, its name on one
// line, and "1" when connected, else "0".
int installerList(std::ostream& out);

// Installs the router, connects the apps of --connect that are not yet connected, disconnects
// the connected apps of --leave, and records the answers ("yes" and "no" by table id).
int installerFinish(const std::vector<std::string>& args, std::ostream& out);

// The text split at commas, each piece trimmed, empty pieces dropped, order and repeats kept.
std::vector<std::string> ids(std::string_view text);

// The text's words joined by single blanks.
std::string oneLine(std::string_view text);

// The answers that an answers file's text holds: its "answers" when that is an object of texts
// (a repeated id: the last one); none for any other text.
std::map<std::string, std::string> readInstallerAnswers(std::string_view text);
// The answers file's text: "answers" in sorted order and "written" (the time in UTC), two-space
// indented, with a newline at the end.
Error installerAnswersText(const std::map<std::string, std::string>& answers, std::chrono::system_clock::time_point now,
                           std::string& out);
// Sets these answers over those already in the answers file (others are kept) and rewrites it
// with the time of writing.
Error writeInstallerAnswers(const std::map<std::string, std::string>& answers);

}  // namespace tovra
