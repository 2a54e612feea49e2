// Caller identification: who the calling AI app is (an app known by its publisher or path, or a
// script known by the script), found by walking up the router's chain of parent processes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace tovra {

// The identity of the calling AI app. A non-empty Script makes it a script; otherwise an app.
struct agentInfo {
  std::string Path;       // app: executable or bundle folder; script: the runtime's executable
  std::string Name;       // the name shown to the user
  std::string Publisher;  // the code signature's publisher; empty for unsigned apps and scripts
  std::string Script;     // scripts only: the script, "-m module", or what was found instead
  std::string Runtime;    // scripts only: "Node.js", "Python", ...

  bool isScript() const { return !Script.empty(); }
  bool operator==(const agentInfo&) const = default;
};

// The name of a caller that could not be read at all.
inline constexpr std::string_view unknownProgram = "An unknown program";

// Adds the identity's members to an object being built, in field order: "path", "name", then
// "publisher", "script" and "runtime" when not empty.
void addAgentMembers(json::Value& object, const agentInfo& agent);
// The identity as a JSON object ("caller" of tool calls to tovra's apps).
json::Value agentJSON(const agentInfo& agent);
// Reads the five identity members of an object; absent members stay empty.
Error readAgentMembers(const json::Value& object, agentInfo& agent);

// The text by which dialogs and messages name the caller.
std::string label(const agentInfo& agent);
// Whether a stored identity and the current caller are the same AI app: scripts by their script
// text alone, signed apps by publisher and name (ignoring case), unsigned apps by path.
bool same(const agentInfo& a, const agentInfo& b);

// Shells, terminal hosts, command wrappers and package runners passed over in the walk.
bool isPassThrough(std::string_view program);
// The runtime's display name for a language runtime's program, or empty.
std::string scriptRuntime(std::string_view program);
// The script a runtime runs, given the command line's words after the program: the script as
// written, "-m " and a module name, or empty (code on the command line, or nothing found).
std::string scriptOf(std::string_view program, const std::vector<std::string>& words);
// The name of a script caller: the AI app's own name when it gave one, else from the script.
std::string scriptName(std::string_view clientName, std::string_view script, std::string_view runtime);
// The name of an app caller: the executable's name when the AI app uses it for itself, else the
// app bundle's name, else the executable's name.
std::string appName(std::string_view path, std::string_view clientName);
// The innermost folder above the path whose name ends in ".app", or empty.
std::string appBundle(std::string_view path);
// The name of that bundle without ".app", or empty.
std::string displayNameOf(std::string_view path);
// True for publishers that sign language runtimes (so a runtime they signed is a plain runtime).
bool isRuntimeMaker(std::string_view publisher);
// True when the path lies inside the folder (by their texts, cleaned).
bool within(std::string_view path, std::string_view folder);

// Gives the publisher that signed the app at a path, or empty.
using publisherLookup = std::function<std::string(std::string_view path)>;

// An app bundle whose own signed runtime runs a script inside the same bundle: that bundle
// folder and its publisher; two empty texts when the runtime is a plain one.
std::pair<std::string, std::string> bundledApp(std::string_view program, std::string_view script,
                                               const publisherLookup& lookup);

// What this operating system says about a process. They fail for a process that cannot be read.
// The parent's id and the executable's path.
Error processInfo(int pid, int& parent, std::string& program);
// The words of the process's command line, the program as started first.
Error processArgs(int pid, std::vector<std::string>& words);
// The publisher named by the code signature of the app at the path; empty when there is none.
std::string publisherOf(std::string_view path);

// How the walk reads processes; the defaults are the three functions above.
struct processReaders {
  std::function<Error(int pid, int& parent, std::string& program)> info = processInfo;
  std::function<Error(int pid, std::vector<std::string>& words)> args = processArgs;
  publisherLookup publisher = publisherOf;
};

// Walks up from the process `startPid` (the router's parent), examining at most 8 processes,
// passing over pass-through programs and runtimes that run pass-through scripts.
agentInfo walkProcessChain(std::string_view clientName, int startPid, const processReaders& readers);

// Names the caller from this process's parent: the walk with this system's readers.
agentInfo identify(std::string_view clientName);

// The shape of `identify`; the consent keeper holds one, so that tests and other hosts can
// name the caller in their own way.
using identifyFunc = std::function<agentInfo(std::string_view clientName)>;

}  // namespace tovra
