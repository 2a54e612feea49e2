/*
 * Dispatches on the first argument to one of two steps that share no memory. Listing reads each
 * table row's state against the router's stable path and prints the apps that can be offered.
 * Finishing installs the router first, because the path that comes back is what gets written into
 * the apps' settings, then changes the apps one by one, and last merges the user's choices into
 * the answers file. A failed install ends the run before any app is touched; a failed app only
 * turns the exit code to 1.
 */
#include "base/text.h"
#include "setup/installer.h"

#include <chrono>
#include <sstream>

#include "base/format.h"
#include "base/stamp.h"
#include "json/json.h"
#include "os/fd_write.h"
#include "os/files.h"
#include "os/home.h"
#include "os/paths.h"
#include "setup/atomic_write.h"
#include "setup/client_settings.h"
#include "setup/clients_table.h"
#include "setup/flags.h"
#include "setup/install.h"
#include "setup/usage.h"

namespace tovra {

namespace {

bool isSpace(char c) { return isSpaceASCII(c); }

std::string_view trim(std::string_view s) { return trimSpace(s); }

}  // namespace

std::string installerAnswersFile() { return joinPath(routerHome(), "installer-answers.json"); }

std::vector<std::string> ids(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // With no comma left, `substr(0, npos)` has already taken the whole rest. "a, ,b" gives "a"
    // and "b"; an empty text gives one empty piece, which is dropped.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string oneLine(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) i++;
    // Blanks at the end of the text leave an empty word here, which must not add a separator: " My
    // \n App " becomes "My App".
    if (i > start) {
      if (!out.empty()) out += ' ';
      out += text.substr(start, i - start);
    }
  }
  return out;
}

std::map<std::string, std::string> readInstallerAnswers(std::string_view text) {
  std::map<std::string, std::string> kept;
  json::Value doc;
  if (json::parse(text, doc) || !doc.isObject()) return kept;
  const json::Value* answers = doc.get("answers");
  if (!answers || !answers->isObject()) return kept;
  for (const json::Member& m : answers->members()) {
    // One answer that is not a string discards the ones gathered so far too, so the result is the
    // whole list or nothing.
    if (!m.value.isString()) return {};
    kept[m.key] = m.value.str();
  }
  return kept;
}

Error installerAnswersText(const std::map<std::string, std::string>& answers, std::chrono::system_clock::time_point now,
                           std::string& out) {
  json::Value list = json::Value::map();
  for (const auto& [id, answer] : answers) list.set(id, answer);
  json::Value doc = json::Value::object();
  doc.set("answers", std::move(list));
  doc.set("written", utcStamp(now));
  if (Error err = json::encode(doc, out, json::indented())) return err;
  out += '\n';
  return {};
}

Error writeInstallerAnswers(const std::map<std::string, std::string>& answers) {
  std::map<std::string, std::string> all;
  std::string old;
  // A file that cannot be read or does not parse counts as no earlier answers, and the write below
  // replaces it.
  if (!readFile(installerAnswersFile(), old)) all = readInstallerAnswers(old);
  // New answers win by id: a=yes, b=no in the file with b=yes given here becomes a=yes, b=yes.
  for (const auto& [id, answer] : answers) all[id] = answer;
  std::string text;
  if (Error err = installerAnswersText(all, std::chrono::system_clock::now(), text)) return err;

  if (Error err = mkdirAll(routerHome(), 0700)) return err;
  return writeAtomic(installerAnswersFile(), text);
}

int installerList(std::ostream& out) {
  const std::string router = stablePath();
  std::string text;
  for (const agentClient& row : clientTable()) {
    clientState s = state(row, router);
    if (!s.Found || s.State == "manual") continue;
    // The name must stay on one line, since a line break inside it would shift every later line of
    // this three-line record format.
    text += format("%s\n%s\n%s\n", row.id, oneLine(row.name), s.State == "connected" ? "1" : "0");
  }
  out << text;
  return 0;
}

int installerFinish(const std::vector<std::string>& args, std::ostream& out) {
  flagSet flags("installer finish");
  describeCommand(flags);
  const std::string* connectIDs = flags.textFlag("connect", "", "the apps to add tovra to, by id, separated by commas");
  const std::string* leaveIDs = flags.textFlag("leave", "", "the apps the user unticked, by id, separated by commas");
  // Stray arguments are refused before anything is installed: "--connect a, b" typed with that
  // blank leaves "b" over and ends with 2.
  if (flagOutcome parsed = flags.parse(args, 0); parsed != flagOutcome::ok) return exitCode(parsed);

  installResult installed = install();
  // This also catches a signature copy that failed after the router was put in place. Going on
  // with the empty path of other failures would be wrong, as `write` is given an empty path below
  // to disconnect.
  if (installed.err) {
    out << format("Could not install the router: %v\n", installed.err);
    return 1;
  }
  if (installed.changed) out << format("Installed the router at %s\n", installed.path);
  const std::string& router = installed.path;

  std::vector<std::string> toConnect = ids(*connectIDs);
  std::vector<std::string> toLeave = ids(*leaveIDs);
  if (toConnect.empty() && toLeave.empty()) return 0;

  std::map<std::string, std::string> answers;
  bool failed = false;
  // Writes one app's settings and says how it went, with what the user should know besides.
  auto change = [&](const agentClient& row, const std::string& path, const char* done) {
    std::string note;
    if (Error err = write(row, path, &note)) {
      out << format("%s: %v\n", row.id, err);
      // Only noted, so that the remaining apps still get their turn.
      failed = true;
    } else {
      out << format("%s: %s\n", row.id, done);
    }
    if (!note.empty()) out << format("%s: %s\n", row.id, note);
  };
  for (const std::string& id : toConnect) {
    const agentClient* row = clientByID(id);
    if (!row) continue;
    // Set before the state is checked or the settings written: it keeps what the user chose, not
    // whether the change worked.
    answers[row->id] = "yes";
    if (state(*row, router).State == "connected") continue;
    change(*row, router, "connected");
  }
  for (const std::string& id : toLeave) {
    const agentClient* row = clientByID(id);
    if (!row) continue;
    // An id in both lists ends here as "no", since this loop runs after the connecting one.
    answers[row->id] = "no";
    if (state(*row, router).State != "connected") continue;
    change(*row, "", "disconnected");
  }

  if (Error err = writeInstallerAnswers(answers)) {
    out << format("Could not keep the answers for Vozudazo: %v\n", err);
    return 1;
  }
  return failed ? 1 : 0;
}

int installer(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) {
    out << "tovra-mcp installer list [--out file] | finish [--connect ids] [--leave ids]\n";
    return 2;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // The words that ask the program and every command for help ask the installer too.
  if (args[0] == "-h" || args[0] == "-help" || args[0] == "--help" || args[0] == "help") {
    if (rest.empty()) {
      out << installerUsage();
      return 0;
    }
    flagSet flags("installer");
    describeCommand(flags);
    // Extra words after a help word, as in "help list", are a usage error and give 2.
    return exitCode(flags.refuse(rest[0]));
  }
  if (args[0] == "list") {
    flagSet flags("installer list");
    describeCommand(flags);
    const std::string* file = flags.textFlag("out", "", "write the list to this file rather than stdout");
    if (flagOutcome parsed = flags.parse(rest, 0); parsed != flagOutcome::ok) return exitCode(parsed);
    if (file->empty()) return installerList(out);
    std::ostringstream text;
    // The list is collected in memory first, so the file is written in one go.
    int code = installerList(text);
    if (Error err = writeFile(*file, text.str(), 0600)) {
      out << format("Could not write %s: %v\n", *file, err);
      return 1;
    }
    return code;
  }
  if (args[0] == "finish") return installerFinish(rest, out);
  out << format("tovra-mcp installer: no step %q; the steps are list and finish\n", args[0]);
  // The hint goes straight to descriptor 2, past the stream's buffer; without the flush it could
  // appear before the message it follows.
  out.flush();
  writeFull(2, helpHint("installer"));
  return 2;
}

}  // namespace tovra
