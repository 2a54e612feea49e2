// Fuzzes the JSON reader and encoder: whatever reads must re-encode to JSON that reads the same,
// compaction and indentation must agree, and any text must quote to a readable string.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovra;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  json::Value str;
  check(!json::parse(json::quoteString(text), str) && str.isString());
  check(!json::parse(json::quoteString(text, false), str));
  // A text is taken as the writer's own literal exactly when it is a literal that writing what
  // it reads gives back.
  json::Value literal;
  bool isLiteral = !json::parse(text, literal) && literal.isString();
  check(json::literalAsQuoted(text) == (isLiteral && json::quoteString(literal.str()) == text));

  json::Value v;
  bool readable = !json::parse(text, v);
  check(json::valid(text) == readable);
  // The member split reads what the parser reads, and its quick form for checked text agrees.
  std::vector<json::RawMember> members, quick;
  if (!json::members(text, members)) {
    check(readable && v.isObject() && members.size() == v.members().size());
    for (size_t i = 0; i < members.size(); i++) {
      check(members[i].key == v.members()[i].key && members[i].value == v.members()[i].value.raw());
    }
    check(!json::membersOfValid(text, quick) && quick.size() == members.size());
    for (size_t i = 0; i < members.size(); i++) {
      check(quick[i].key == members[i].key && quick[i].value == members[i].value);
    }
  } else {
    check(!readable || !v.isObject());
  }
  if (!readable) return 0;
  check(v.raw() == text.substr(text.find_first_not_of(" \t\r\n"), v.raw().size()));

  std::string flat = json::encode(v);
  json::Value again;
  check(!json::parse(flat, again));
  check(json::encode(again) == flat);

  std::string compacted;
  check(!json::compact(text, compacted, true));
  check(compacted == flat);
  std::string buf;
  check(json::compacted(text, buf) == flat);
  // The walk that finds a value compact as it checks it agrees with compacting it.
  bool asIs = false;
  size_t end = json::detail::compactValueEnd(text, 0, 0, asIs);
  check(end != std::string_view::npos && end <= text.size());
  std::string_view value = text.substr(0, end);
  check(asIs == (json::compacted(value, buf).data() == value.data()));

  std::string pretty;
  check(!json::indent(flat, pretty, "", "  "));
  std::string back;
  check(!json::compact(pretty, back, true));
  check(back == flat);
  return 0;
}
