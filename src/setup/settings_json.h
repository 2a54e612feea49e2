// The JSON settings document of AI apps: a top-level object read as members in file order with
// raw values, written back in a two-space layout, plus comment detection and the router's entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "setup/server_entry.h"

namespace tovra {

// One member of a JSON object, in file order.
struct member {
  std::string key;     // decoded name, which is what the apps match
  std::string value;   // the value's bytes exactly as in the source, without surrounding white space
  std::string rawKey = {};  // the name as written in the source, quotes included; empty for a new member
};

// The content with "//" line comments and "/* */" block comments removed (outside strings).
std::string stripJSONComments(std::string_view content);
// True when stripJSONComments changes the content.
bool hasJSONComments(std::string_view content);
// Content without comments as the apps that allow comments read it: a comma that only "}" or
// "]" follows (after white space) is let go. Each is replaced by a blank, so that every later
// byte keeps its line and column for messages.
std::string blankTrailingCommas(std::string_view content);

// The members of the top-level object. Empty or blank content gives no members.
// Errors: the JSON reader's own, "not a JSON object", "text after the JSON object".
Error readObject(std::string_view content, std::vector<member>& out);
// The members laid out with two spaces per level after `indent`; no members gives "{}". A name
// read from a source is written as it was written there, byte for byte.
std::string writeObject(const std::vector<member>& members, std::string_view indent = {});

// Sets (entry given) or removes (none) the member "tovra" inside the top-level member `key`,
// working on the members an app's JSON reader keeps: the last `key`, and in it the last "tovra".
// Setting leaves that one "tovra", removing leaves none.
Error setJSONEntry(std::string_view content, std::string_view key, const std::optional<json::Value>& entry,
                   std::string& out);

// The command of the router's entry under `key` as the app reads it (the last `key`, and in it
// the last "tovra"), or empty.
std::string jsonEntryCommand(std::string_view content, std::string_view key);
// The router's whole entry under `key` (command, "args", "env", "cwd"); none when there is no
// entry with a usable command.
std::optional<serverEntry> jsonEntry(std::string_view content, std::string_view key);

}  // namespace tovra
