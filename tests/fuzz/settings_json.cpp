// libFuzzer target: the JSON settings document. Whatever the input, nothing crashes; an input
// that reads as an object writes back to text that reads as the same members, names written as
// they were; and the router's entry, set and removed, is found and gone again, once in the
// servers member the app reads, with every other member kept.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "setup/clients_table.h"
#include "setup/settings_json.h"

namespace {

using namespace tovra;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "settings_json: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string flat(const std::string& raw) {
  std::string out;
  if (json::compact(raw, out, false)) fail("a member's value does not compact:", raw);
  return out;
}

// The members as name and compact value, leaving out `skip` (when given).
std::vector<std::string> summary(const std::vector<member>& members, std::string_view skip = {}) {
  std::vector<std::string> out;
  for (const member& m : members) {
    if (!skip.empty() && m.key == skip) continue;
    out.push_back(m.key + '\0' + flat(m.value));
  }
  return out;
}

size_t count(const std::vector<member>& members, std::string_view key) {
  size_t n = 0;
  for (const member& m : members) n += m.key == key;
  return n;
}

// The "tovra" members in the last servers member, which is the one the app reads.
size_t tovras(const std::vector<member>& members) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key != "mcpServers") continue;
    std::vector<member> servers;
    if (readObject(it->value, servers)) fail("the servers member does not read");
    return count(servers, serverName);
  }
  return 0;
}

std::vector<std::string> rawKeys(const std::vector<member>& members) {
  std::vector<std::string> out;
  for (const member& m : members) out.push_back(m.rawKey);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string stripped = stripJSONComments(in);
  if (stripped.size() > in.size()) fail("stripping comments made the text longer");
  if (hasJSONComments(in) != (stripped != in)) fail("hasJSONComments disagrees with stripJSONComments");
  (void)jsonEntryCommand(in, "mcpServers");

  std::vector<member> members;
  if (readObject(in, members)) return 0;

  std::string written = writeObject(members);
  std::vector<member> again;
  if (Error err = readObject(written, again)) fail("the written document does not read:", err.text());
  if (summary(members) != summary(again)) fail("writing and reading again changed the members");
  if (writeObject(again) != written) fail("writing is not stable");

  const std::string path = "/fuzz/tovra-mcp";
  std::string added;
  if (setJSONEntry(in, "mcpServers", stdioEntry(path), added)) return 0;
  std::vector<member> addedMembers;
  if (readObject(added, addedMembers)) fail("the document with the entry does not read");
  if (summary(members, "mcpServers") != summary(addedMembers, "mcpServers")) fail("adding changed other members");

  std::string removed;
  if (Error err = setJSONEntry(added, "mcpServers", std::nullopt, removed)) fail("removing failed:", err.text());
  std::vector<member> removedMembers;
  if (readObject(removed, removedMembers)) fail("the document without the entry does not read");
  if (summary(members, "mcpServers") != summary(removedMembers, "mcpServers")) fail("removing changed other members");

  // The entry set is the one found, and the only "tovra" in the servers member the app reads;
  // the entry removed leaves none there. Names keep their text.
  if (jsonEntryCommand(added, "mcpServers") != path) fail("the entry set is not found");
  if (!jsonEntryCommand(removed, "mcpServers").empty()) fail("the entry removed is still found");
  if (tovras(addedMembers) != 1) fail("setting the entry left other than one");
  if (tovras(removedMembers) != 0) fail("removing the entry left one");
  if (rawKeys(members) != rawKeys(again)) fail("writing changed a name's text");
  return 0;
}
