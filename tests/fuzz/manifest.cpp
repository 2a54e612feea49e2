// libFuzzer target: the tool manifest reader, on a manifest file and on the engine's tool list.
// Both ways of reading a manifest agree; a manifest that reads writes back, as the router writes
// engine.json, to text that reads as the same manifest; `usable` gives one of its reasons; a
// tool list read as the router reads the engine's reads back from the engine.json written from
// it.
#include <cstdint>
#include <string>
#include <vector>

#include "catalog/manifest.h"
#include "fuzz_check.h"
#include "json/json.h"

namespace {

using namespace tovra;
using fuzz::check;

std::string writtenAsEngineJSON(const toolManifest& m) {
  std::string text;
  check(!json::encode(manifestValue(m), text, json::indented()), "a manifest that reads does not write");
  return text + '\n';
}

bool allUTF8(const toolManifest& m) {
  bool ok = fuzz::validUTF8(m.Owner.ID) && fuzz::validUTF8(m.Owner.Name) && fuzz::validUTF8(m.Owner.Version) &&
            fuzz::validUTF8(m.Instructions) && fuzz::validUTF8(m.Written);
  if (m.Owner.Launch) {
    ok = ok && fuzz::validUTF8(m.Owner.Launch->Command);
    for (const auto& a : m.Owner.Launch->Args) ok = ok && fuzz::validUTF8(a);
  }
  for (const auto& t : m.Tools) {
    ok = ok && fuzz::validUTF8(t.Name) && fuzz::validUTF8(t.Description) && fuzz::validUTF8(t.Kind) &&
         fuzz::validUTF8(t.Family) && fuzz::validUTF8(t.View);
  }
  return ok;
}

// The fields that the router uses, the input schema compacted.
std::vector<std::string> summary(const toolManifest& m) {
  std::vector<std::string> out = {std::to_string(m.Format), m.Owner.ID, m.Owner.Name, m.Owner.Version,
                                  m.Instructions, m.Written, m.Owner.Launch ? "launch " + m.Owner.Launch->Command : ""};
  if (m.Owner.Launch) out.insert(out.end(), m.Owner.Launch->Args.begin(), m.Owner.Launch->Args.end());
  for (const auto& t : m.Tools) {
    // A tool without an input schema is listed with null, as one whose schema is null.
    std::string schema;
    if (t.InputSchema.empty()) {
      schema = "null";
    } else {
      check(!json::compact(t.InputSchema, schema), "an input schema does not compact");
    }
    for (const std::string& s : {t.Name, t.Description, schema, t.Kind, t.Family, std::string(t.Long ? "long" : ""), t.View}) {
      out.push_back(s);
    }
  }
  return out;
}

void checkManifest(std::string_view input) {
  toolManifest m, viaValues;
  Error err = decodeManifest(input, m);
  // Read where its members lie or through JSON values, a text comes to the same.
  Error errViaValues = decodeManifestFromValues(input, viaValues);
  check(err.text() == errViaValues.text(), "the two readings differ in their errors", err.text() + " / " + errViaValues.text());
  if (err) return;
  const std::string text = writtenAsEngineJSON(m);
  check(writtenAsEngineJSON(viaValues) == text, "the two readings differ", text);
  toolManifest again;
  check(!decodeManifest(text, again), "a written manifest does not read", text);
  // Texts that are not UTF-8 are written with U+FFFD in their place; after that they stay.
  if (allUTF8(m)) check(summary(again) == summary(m), "writing and reading changed the manifest", text);
  check(writtenAsEngineJSON(again) == text, "writing a manifest is not stable", text);

  for (std::string_view path : {"/m/engine.json", "/m/explorer.json", "/m/modeller.json", "/m/x"}) {
    std::string reason = usable(path, m);
    bool known = reason.empty() || reason.rfind("format ", 0) == 0 || reason.rfind("unknown owner ", 0) == 0 ||
                 reason == "the file is not named after its owner" || reason == "no launch command" ||
                 reason.rfind("its app is not installed (", 0) == 0;
    check(known, "an unknown reason", reason);
    if (reason.empty()) check(m.Format == 1 && "/m/" + m.Owner.ID + ".json" == path, "a usable manifest misnamed");
  }
}

void checkEngineTools(std::string_view input) {
  toolManifest m;
  if (decodeTools(input, m.Tools)) return;
  m.Format = 1;
  m.Owner = manifestOwner{"engine", "tovra engine", "1.0", std::nullopt};
  m.Instructions = std::string(engineInstructions);
  m.Written = "2026-01-05T10:20:30Z";
  const std::string text = writtenAsEngineJSON(m);
  toolManifest again;
  check(!decodeManifest(text, again), "the written engine.json does not read", text);
  check(usable("/m/engine.json", again).empty(), "the written engine.json is not usable");
  if (allUTF8(m)) check(summary(again) == summary(m), "the engine's tools do not read back", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::text(data, size);
  checkManifest(input);
  checkEngineTools(input);
  return 0;
}
