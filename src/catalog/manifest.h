// Tool manifests: the file format, which files count, the catalogue and instructions built from
// them, the engine's manifest written from its tool list, and the built-in stand-in for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace tovra {

struct launchRecord {
  std::string Command;
  std::vector<std::string> Args;
};

struct manifestOwner {
  std::string ID;
  std::string Name;
  std::string Version;
  std::optional<launchRecord> Launch;
};

struct toolDefinition {
  std::string Name;
  std::string Description;
  std::string InputSchema;  // raw JSON; empty when the manifest gives none
  std::string Kind;
  std::string Family;
  bool Long = false;
  std::string View;
};

struct toolManifest {
  int64_t Format = 0;
  manifestOwner Owner;
  std::string Instructions;
  std::vector<toolDefinition> Tools;
  std::string Written;
};

// A tool with the owner of the manifest it came from: the unit of the catalogue and of routing.
struct listedTool : toolDefinition {
  manifestOwner Owner;
  // The name goes into JSON as it stands, between quotes: known when the list is loaded, so that
  // a call does not check it again (false only costs that check).
  bool plainName = false;
};

// The built-in engine manifest, and the instructions that a written engine.json carries.
extern const std::string_view builtinEngineManifest;
extern const std::string_view engineInstructions;
extern const std::string_view instructionsPreamble;

// Reading and writing the manifest format. A manifest whose members all have their types is
// read where its members lie in the text; any other is read through JSON values, whose decoding
// error says what is wrong. Both ways end with the same manifest or the same error.
Error decodeManifest(std::string_view text, toolManifest& out);
// The same through JSON values alone, which every manifest can be read by.
Error decodeManifestFromValues(std::string_view text, toolManifest& out);
Error decodeTools(std::string_view toolsJSON, std::vector<toolDefinition>& out);
json::Value manifestValue(const toolManifest& m);
json::Value toolValue(const toolDefinition& t);

// Why the manifest read from `path` is left out, or empty when it is usable.
std::string usable(std::string_view path, const toolManifest& m);
// The folder's files whose names end in ".json", by name in byte order; none for a missing folder.
std::vector<std::string> manifestFiles(std::string_view folder);
// What one manifest file comes to: unreadable (skipped without a word), not a manifest (the
// decoding error, which says where), left out (the reason) or usable.
struct manifestReading {
  Error ReadErr;
  Error DecodeErr;
  std::string LeftOut;
  toolManifest Manifest;
};
manifestReading readManifestFile(const std::string& path);
// The usable manifests of the folder in owner order (engine, explorer, modeller); the built-in
// engine manifest stands in when there is no usable engine.json and the engine is installed.
std::vector<toolManifest> loadManifests(std::string_view folder);
// The tools of the usable manifests in catalogue order; a name goes to its first owner.
std::vector<listedTool> loadTools(std::string_view folder);
// The server's instructions: the preamble, then each manifest's own, a blank line apart.
std::string instructions(std::string_view folder);

// Writes engine.json from the engine's version and its tool list (raw JSON).
Error writeEngineManifest(std::string_view folder, std::string_view engineVersion, std::string_view toolsJSON);

// A manifest file whose last change lies at least this long (3 seconds) before it was read is
// not read and decoded again while it keeps its inode, size and times; one changed later than
// that is read every time. Tests set 0 so that every file they write is trusted at once.
void setManifestTrustAge(std::chrono::seconds age);

// Whether an engine is present at all; replaceable so that tests need no installed engine.
using engineInstalledFn = bool (*)();
void setEngineInstalledCheck(engineInstalledFn fn);

}  // namespace tovra
