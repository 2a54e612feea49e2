// The single-dash flag parser used by the program and its commands: boolean and text flags,
// parsing up to the first non-flag argument, and the usage listing.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovra {

// How a parse ended. The caller exits with 0 after `help` and with 2 after `error` (see
// `exitCode`); the parser has already written what the user needs to see.
enum class flagOutcome { ok, help, error };

// The exit code of a parse that did not end `ok`: 0 after help, 2 after a usage error.
inline int exitCode(flagOutcome outcome) { return outcome == flagOutcome::help ? 0 : 2; }

// A set of flags named after its program or command ("tovra-mcp", "install"). Flags are
// registered in any order before parsing; a name may be registered once.
class flagSet {
 public:
  explicit flagSet(std::string name);
  flagSet(const flagSet&) = delete;
  flagSet& operator=(const flagSet&) = delete;

  // Registers a flag and gives where its value lives; the pointer stays valid as long as the set.
  const bool* boolFlag(std::string name, bool value, std::string help);
  const std::string* textFlag(std::string name, std::string value, std::string help);

  // Where error lines and the usage listing go. Unless set, a listing that was asked for goes to
  // standard output and a usage error (its line, the listing and the hint) to standard error.
  void setOutput(std::ostream& out) { out_ = &out; }

  // What the usage listing says around the flags: "Usage: " and the synopsis, the text on what
  // the program or command does, then "Flags:" with the flags, then `after`. Texts end in "\n".
  // Without it the listing is "Usage of NAME:" and the flags alone.
  void describe(std::string synopsis, std::string about, std::string after = {});
  // A line said after every usage error, pointing to the help ("Run ... -h for help.\n").
  void setHint(std::string hint) { hint_ = std::move(hint); }
  // Leaves `describe` and `setHint` to `fill`, called the first time the listing or the hint is
  // needed: a run whose flags parse never builds a listing that nobody reads.
  void describeWhenNeeded(void (*fill)(flagSet&)) { fill_ = fill; }

  // Parses the arguments after the program or command word. One or two leading dashes are the
  // same; "-name=value", or "-name value" for text flags; booleans take a value only with "=".
  // Stops at the first argument that is not a flag (a lone "-" is one) or right after "--".
  // "-h", "-help" and "--help" ask for the usage listing unless defined as flags.
  flagOutcome parse(const std::vector<std::string>& args);
  flagOutcome parse(int argc, const char* const* argv);
  // The same, for a command that takes at most `most` arguments after its flags: one more is a
  // usage error (see `refuse`), so that a typo never runs the command.
  flagOutcome parse(const std::vector<std::string>& args, size_t most);
  // Reports a usage error in the arguments after the flags, which the listing would bury: one
  // line, "NAME: unexpected argument \"extra\"", and the hint. Gives `error`.
  flagOutcome refuse(std::string_view argument);

  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  // The error of the last parse that failed ("flag provided but not defined: -x"), or none.
  const Error& error() const { return err_; }

  // Values by name; an unknown name gives false or the empty text.
  bool boolValue(std::string_view name) const;
  const std::string& textValue(std::string_view name) const;
  // True when the flag was given on the command line (even with its default value).
  bool isSet(std::string_view name) const;
  bool defined(std::string_view name) const;

  const std::string& name() const { return name_; }
  // The description's head (or "Usage of NAME:"), one entry per flag in sorted name order, and
  // the description's tail.
  std::string usage();

 private:
  struct flagSpec {
    bool isBool = false;
    bool boolVal = false;
    bool boolDefault = false;
    std::string text;
    std::string textDefault;
    std::string help;
    bool set = false;
  };

  flagSpec& add(std::string name, std::string help);
  const flagSpec* find(std::string_view name) const;
  // Parses one argument at i; gives false when parsing stops.
  bool parseOne(const std::vector<std::string>& args, size_t& i, flagOutcome& outcome);
  flagOutcome fail(Error err);
  // Calls the filler that `describeWhenNeeded` left, once.
  void described();

  std::string name_;
  std::string head_, tail_, hint_;
  void (*fill_)(flagSet&) = nullptr;
  std::map<std::string, flagSpec, std::less<>> flags_;  // sorted, and its nodes never move
  std::vector<std::string> rest_;
  Error err_;
  std::ostream* out_ = nullptr;  // none: standard output for help, standard error for errors
  void say(const std::string& text, int fd);
};

// Reads a boolean the way flags accept it: 1 0 t f T F true false TRUE FALSE True False.
bool parseBoolText(std::string_view text, bool& value);

}  // namespace tovra
