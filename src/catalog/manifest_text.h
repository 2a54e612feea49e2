// Reading a tool manifest where its members lie in its text, checked as JSON in the same single
// pass, without building JSON values: the way every start reads the engine's manifest.
#pragma once

#include <string_view>
#include <vector>

#include "catalog/manifest.h"

namespace tovra {

// Reads a manifest whose every member has the type it should, which is nearly all; false for any
// other text (not JSON, a member of another type, a tool that is no object, launch arguments),
// which the decoder over JSON values reads and says what is wrong with. With `checked`, the text
// is known to be valid JSON (a document built into the program) and is not checked again.
bool readManifestText(std::string_view text, bool checked, toolManifest& out);
// The same for a list of tools alone (the engine's tool list): false for what is not one.
bool readToolsText(std::string_view text, std::vector<toolDefinition>& out);

}  // namespace tovra
