// libFuzzer target: the flag parser. The input is the argument list, split at NUL bytes. A parse
// that succeeds leaves a tail of the arguments, and the flags it set, written back in one
// canonical form, parse to the same values and the same tail; help and errors print exactly the
// usage listing (after the error's line).
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "setup/flags.h"

namespace {

using namespace tovra;

struct parsed {
  flagOutcome outcome;
  std::vector<std::string> rest;
  std::vector<std::string> values;  // each flag's value and whether it was set
};

const char* const boolNames[] = {"json", "verbose", "version"};
const char* const textNames[] = {"home", "out"};

// The flags of a command, a boolean with a default of true and a help text of two lines among them.
void define(flagSet& flags) {
  flags.boolFlag("json", false, "answer in JSON");
  flags.boolFlag("verbose", true, "say more");
  flags.boolFlag("version", false, "print the version and exit");
  flags.textFlag("home", "", "the router's folder");
  flags.textFlag("out", "list.txt", "write the list to this file\nrather than stdout");
}

parsed parse(flagSet& flags, const std::vector<std::string>& args) {
  parsed p{flags.parse(args), flags.args(), {}};
  for (const char* name : boolNames) {
    p.values.push_back(std::to_string(flags.boolValue(name)) + std::to_string(flags.isSet(name)));
  }
  for (const char* name : textNames) p.values.push_back(flags.textValue(name) + '\0' + std::to_string(flags.isSet(name)));
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::check;
  std::vector<std::string> args;
  if (size > 0) args = fuzz::split(fuzz::text(data, size), '\0');

  flagSet flags("fuzz");
  define(flags);
  std::ostringstream printed;
  flags.setOutput(printed);
  parsed first = parse(flags, args);
  const std::string usage = flags.usage();
  switch (first.outcome) {
    case flagOutcome::help:
      check(printed.str() == usage, "help printed something else than the usage listing");
      return 0;
    case flagOutcome::error:
      check(static_cast<bool>(flags.error()), "an error without its text");
      check(printed.str() == flags.error().text() + "\n" + usage, "an error printed something else", printed.str());
      return 0;
    case flagOutcome::ok:
      break;
  }
  check(!flags.error() && printed.str().empty(), "a good parse printed something");
  check(first.rest.size() <= args.size() &&
            std::equal(first.rest.begin(), first.rest.end(), args.end() - static_cast<ptrdiff_t>(first.rest.size())),
        "what is left is not the tail of the arguments");

  // The same flags in one form: "-name=value" for each flag that was set, then "--" and the tail.
  std::vector<std::string> canonical;
  for (const char* name : boolNames) {
    if (flags.isSet(name)) canonical.push_back(std::string("-") + name + (flags.boolValue(name) ? "=true" : "=false"));
  }
  for (const char* name : textNames) {
    if (flags.isSet(name)) canonical.push_back(std::string("--") + name + "=" + flags.textValue(name));
  }
  canonical.push_back("--");
  canonical.insert(canonical.end(), first.rest.begin(), first.rest.end());
  flagSet canonicalFlags("fuzz");
  define(canonicalFlags);
  std::ostringstream again;
  canonicalFlags.setOutput(again);
  parsed second = parse(canonicalFlags, canonical);
  check(second.outcome == flagOutcome::ok, "the canonical form does not parse", again.str());
  check(second.rest == first.rest, "the canonical form leaves another tail");
  check(second.values == first.values, "the canonical form sets other values");
  return 0;
}
