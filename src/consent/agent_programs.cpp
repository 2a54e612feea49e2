/*
 * Runs ps and codesign under a time limit and turns their text output into the parent id, path,
 * words and publisher that the caller walk asks for. The reading functions build the argument
 * lists and hand the captured output to the parsing functions, which start nothing themselves. A
 * failed ps run comes back as an error, whereas a failed signature check comes back as an empty
 * publisher.
 */
#include "base/text.h"
#include "consent/agent_programs.h"

#include <charconv>

#include "consent/agent.h"
#include "os/process.h"
#include "run/collect.h"

namespace tovra {

namespace {

constexpr const char* blanks = " \t\n\r\v\f";


collected runTool(const std::string& program, std::vector<std::string> args, std::chrono::seconds limit,
                  streamMode stderrMode) {
  processSetup setup;
  setup.program = program;
  setup.args = std::move(args);
  setup.stderrMode = stderrMode;
  return runCollect(std::move(setup), limit);
}

}  // namespace

Error parseProcessInfo(std::string_view output, int& parent, std::string& program) {
  std::string_view text = trimSpace(output);
  std::string_view first = text;
  std::string_view rest;
  size_t blank = text.find(' ');
  // Cutting at the first blank alone keeps blanks inside the path: "  501 /Apps/My App" gives 501
  // and "/Apps/My App".
  if (blank != std::string_view::npos) {
    first = trimSpace(text.substr(0, blank));
    rest = trimSpace(text.substr(blank + 1));
  }
  int id = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), id);
  // The number must fill the whole word, so "12a" is refused, and both outputs are still untouched
  // at that point.
  if (first.empty() || ec != std::errc() || end != first.data() + first.size()) {
    return Error("ps: not a process id: " + std::string(first));
  }
  parent = id;
  program = std::string(rest);
  return {};
}

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (true) {
    i = text.find_first_not_of(blanks, i);
    if (i == std::string_view::npos) break;
    size_t end = text.find_first_of(blanks, i);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

std::string publisherFromCodesign(std::string_view output) {
  constexpr std::string_view authority = "Authority=";
  constexpr std::string_view developerID = "Developer ID Application: ";
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.substr(0, authority.size()) != authority) continue;
    std::string_view name = line.substr(authority.size());
    if (name.substr(0, developerID.size()) == developerID) name.remove_prefix(developerID.size());
    // The last " (" is taken, so "Foo (UK) (AB12)" keeps its own brackets and becomes "Foo (UK)".
    size_t team = name.rfind(" (");
    if (team != std::string_view::npos && team > 0) name = name.substr(0, team);
    return std::string(trimSpace(name));
  }
  return {};
}

Error psProcessInfo(const std::string& ps, int pid, int& parent, std::string& program) {
  // The "=" after a column name suppresses its heading, leaving just the values to parse.
  collected got = runTool(ps, {"-o", "ppid=", "-o", "comm=", "-p", std::to_string(pid)}, psTimeLimit, streamMode::null);
  if (got.err) return got.err;
  return parseProcessInfo(got.stdoutText, parent, program);
}

Error psProcessArgs(const std::string& ps, int pid, std::vector<std::string>& words) {
  collected got = runTool(ps, {"-ww", "-o", "args=", "-p", std::to_string(pid)}, psTimeLimit, streamMode::null);
  if (got.err) return got.err;
  words = splitWords(got.stdoutText);
  return {};
}

std::string codesignPublisher(const std::string& codesign, std::string_view path) {
  std::string target = appBundle(path);
  if (target.empty()) target = std::string(path);
  // Verification comes first because displaying a signature does not check it: a changed app could
  // still show its publisher's name.
  collected verified = runTool(codesign, {"--verify", target}, codesignTimeLimit, streamMode::null);
  if (verified.err) return {};
  // The details go to standard error; both streams are read as one text.
  collected details = runTool(codesign, {"-dv", "--verbose=2", target}, codesignTimeLimit, streamMode::merge);
  return publisherFromCodesign(details.stdoutText);
}

}  // namespace tovra
