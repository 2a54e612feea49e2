/*
 * Parses command-line flags written with one or two dashes and prints the usage and error texts.
 * Flags are registered first, which hands out pointers to their stored values; parsing then writes
 * to those same values. It takes one flag at a time up to the first plain argument, and what
 * follows is kept as the rest. Help and errors are printed while parsing, so the caller has only
 * the outcome to act on. A callback can fill in the descriptions late, and it runs at most once,
 * when a text is first needed.
 */
#include "setup/flags.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <utility>

#include "base/format.h"
#include "os/fd_write.h"

namespace tovra {

namespace {

// A bad registration is a programming fault that every run would hit; stop at once.
[[noreturn]] void badDefinition(std::string_view what, std::string_view set, std::string_view name) {
  std::string line = format("%s: %s flag %q\n", set, what, name);
  std::fputs(line.c_str(), stderr);
  std::abort();
}

// Help texts of several lines keep the listing's indentation on every line.
std::string indentHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    out += c;
    if (c == '\n') out += "    \t";
  }
  return out;
}

}  // namespace

// Returns whether the text was understood, not what it means; `value` is left alone when it was
// not.
bool parseBoolText(std::string_view text, bool& value) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto y : yes) {
    // The comma assigns the value first and then returns true.
    if (text == y) return value = true, true;
  }
  for (auto n : no) {
    if (text == n) return value = false, true;
  }
  return false;
}

flagSet::flagSet(std::string name) : name_(std::move(name)) {}

// A stream that was set takes all output, whichever descriptor the caller names.
void flagSet::say(const std::string& text, int fd) {
  if (out_) {
    *out_ << text;
    out_->flush();
  } else {
    writeFull(fd, text);
  }
}

flagSet::flagSpec& flagSet::add(std::string name, std::string help) {
  // The parser could not reach such names: a further dash is a syntax error there, and an '=' ends
  // the name.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    badDefinition("bad", name_, name);
  }
  auto [it, fresh] = flags_.try_emplace(std::move(name));
  if (!fresh) badDefinition("redefined", name_, it->first);
  it->second.help = std::move(help);
  return it->second;
}

// The default is kept apart from the value, because parsing overwrites the value and usage still
// has to show the default.
const bool* flagSet::boolFlag(std::string name, bool value, std::string help) {
  flagSpec& f = add(std::move(name), std::move(help));
  f.isBool = true;
  f.boolVal = f.boolDefault = value;
  return &f.boolVal;
}

const std::string* flagSet::textFlag(std::string name, std::string value, std::string help) {
  flagSpec& f = add(std::move(name), std::move(help));
  // Copied before the next line moves the string away.
  f.textDefault = value;
  f.text = std::move(value);
  return &f.text;
}

const flagSet::flagSpec* flagSet::find(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

// An unknown name or a text flag reads as false.
bool flagSet::boolValue(std::string_view name) const {
  const flagSpec* f = find(name);
  return f && f->isBool && f->boolVal;
}

const std::string& flagSet::textValue(std::string_view name) const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string none;
  const flagSpec* f = find(name);
  return f && !f->isBool ? f->text : none;
}

// True only when the flag was given, even with its default value: -x=false counts as set.
bool flagSet::isSet(std::string_view name) const {
  const flagSpec* f = find(name);
  return f && f->set;
}

bool flagSet::defined(std::string_view name) const { return find(name) != nullptr; }

void flagSet::describe(std::string synopsis, std::string about, std::string after) {
  head_ = "Usage: " + synopsis + "\n" + about + "\nFlags:\n";
  tail_ = std::move(after);
}

void flagSet::described() {
  // fill_ is emptied before the callback runs, so a callback that asks for the usage itself does
  // not start it again.
  if (auto fill = std::exchange(fill_, nullptr)) fill(*this);
}

std::string flagSet::usage() {
  // Must come before head_ and the flags are read, since the callback gets this set and may change
  // both.
  described();
  std::string out = head_.empty() ? format("Usage of %s:\n", name_) : head_;
  for (const auto& [name, f] : flags_) {
    out += "  -";
    out += name;
    if (!f.isBool) out += " string";
    out += "\n    \t";
    out += indentHelp(f.help);
    if (f.isBool && f.boolDefault) out += " (default true)";
    if (!f.isBool && !f.textDefault.empty()) out += format(" (default %q)", f.textDefault);
    out += '\n';
  }
  return out + tail_;
}

flagOutcome flagSet::fail(Error err) {
  err_ = std::move(err);
  std::string listing = usage();
  say(err_.text() + "\n" + listing + hint_, 2);
  return flagOutcome::error;
}

// Handles the argument at `i` and returns true when a flag was taken. False ends the parsing: with
// `outcome` still ok the plain arguments begin at `i`, otherwise help or an error has already been
// printed.
bool flagSet::parseOne(const std::vector<std::string>& args, size_t& i, flagOutcome& outcome) {
  const std::string& arg = args[i];
  // A lone "-" is a plain argument, as is an empty one.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      i++;
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    outcome = fail(Error(format("bad flag syntax: %s", arg)));
    return false;
  }
  i++;
  bool hasValue = false;
  std::string_view value;
  // Splits at the first '=', so -a=b=c sets a to "b=c".
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Checked only after the lookup fails, so a set can define its own help or h flag.
    if (name == "help" || name == "h") {
      say(usage(), 1);
      outcome = flagOutcome::help;
      return false;
    }
    outcome = fail(Error(format("flag provided but not defined: -%s", name)));
    return false;
  }
  flagSpec& f = it->second;
  if (f.isBool) {
    // A bool flag does not take the next argument: "-v false" sets v to true and leaves "false" as
    // the first plain argument.
    bool v = true;
    if (hasValue && !parseBoolText(value, v)) {
      outcome = fail(Error(format("invalid boolean value %q for -%s: parse error", value, name)));
      return false;
    }
    f.boolVal = v;
  } else {
    if (!hasValue) {
      if (i >= args.size()) {
        outcome = fail(Error(format("flag needs an argument: -%s", name)));
        return false;
      }
      value = args[i++];  // taken as it is, even when it starts with a dash
    }
    f.text = std::string(value);
  }
  f.set = true;
  return true;
}

// Clears the error and the rest of an earlier run, but flag values stay as that run left them.
flagOutcome flagSet::parse(const std::vector<std::string>& args) {
  err_ = Error();
  rest_.clear();
  flagOutcome outcome = flagOutcome::ok;
  size_t i = 0;
  while (i < args.size() && parseOne(args, i, outcome)) {
  }
  if (outcome == flagOutcome::ok) rest_.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
  return outcome;
}

flagOutcome flagSet::parse(const std::vector<std::string>& args, size_t most) {
  flagOutcome outcome = parse(args);
  if (outcome != flagOutcome::ok || rest_.size() <= most) return outcome;
  // The first argument too many: with `most` 1 and the rest a, b, c it is b. It is copied because
  // the rest is cleared next.
  std::string extra = rest_[most];
  rest_.clear();
  return refuse(extra);
}

// Prints the error and the hint without the flag listing that fail shows.
flagOutcome flagSet::refuse(std::string_view argument) {
  err_ = Error(format("unexpected argument %q", argument));
  described();
  say(name_ + ": " + err_.text() + "\n" + hint_, 2);
  return flagOutcome::error;
}

// argv must start behind the program's name: parsing begins at index 0, and a plain name there
// would end the flags at once.
flagOutcome flagSet::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; i++) args.emplace_back(argv[i]);
  return parse(args);
}

}  // namespace tovra
