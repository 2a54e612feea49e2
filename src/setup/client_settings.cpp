#include "base/text.h"
#include "setup/client_settings.h"

#include <optional>
#include <vector>

#include "base/format.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/programs.h"
#include "run/collect.h"
#include "setup/atomic_write.h"
#include "setup/client_paths.h"
#include "setup/codex_toml.h"
#include "setup/codex_toml_check.h"
#include "setup/settings_json.h"

namespace tovra {

namespace {

const char* const commentsManual =
    "Its settings file has comments in it, which tovra does not rewrite: add the entry by hand.";

// Given by the check before the rename when the app changed its file meanwhile.
const Error& errChangedMeanwhile() {
  static const Error e("the settings file changed while it was being rewritten");
  return e;
}

// How often a change is tried again when the app keeps rewriting its file at the same moment.
constexpr int changeAttempts = 5;

// Reads a settings file whole. Only a regular file of at most maxSettingsBytes is read; anything
// else gives a sentence that says why. A missing file gives the system's error (notExist()).
Error readSettings(const std::string& path, std::string& out) {
  Error err = readRegularFile(path, maxSettingsBytes, out);
  if (err.is(errNotRegularFile())) {
    return Error::withCause(err, format("%s is not a regular file, and tovra reads settings only from regular files.", path));
  }
  if (err.is(errFileTooLarge())) {
    return Error::withCause(err, format("%s is larger than %d MiB, the most tovra reads of a settings file.", path,
                                        maxSettingsBytes >> 20));
  }
  return err;
}


// Runs the app's program with the words after the first, and says what went wrong, with the
// program's own output, when it cannot be started or does not succeed.
Error runCommand(const agentClient& row, const std::string& program, const std::vector<std::string>& words) {
  processSetup run;
  run.program = program;
  if (!words.empty()) run.args.assign(words.begin() + 1, words.end());
  run.stdoutMode = streamMode::pipe;
  run.stderrMode = streamMode::merge;
  collected c = runCollect(run);
  if (!c.err) return {};
  std::string args;
  for (size_t i = 0; i < run.args.size(); i++) {
    if (i > 0) args += ' ';
    args += run.args[i];
  }
  return Error::withCause(c.err, format("%s %s: %v: %s", row.name, args, c.err, trimSpace(c.stdoutText)));
}

// The new content for the file, or an error that is the answer of `write`.
Error newContent(const agentClient& row, const std::string& path, const std::string& content,
                 const std::string& routerPath, std::string& out) {
  if (row.format == formatTOML) {
    // Codex cannot start at all with a settings file it cannot read, so a line edit that would
    // leave one, or change any other setting, is not written.
    tomlEdit edit = editTOMLEntry(content, routerPath, here(codexDialogVariables()));
    switch (edit.result) {
      case tomlEdit::write:
        out = std::move(edit.text);
        return {};
      case tomlEdit::keep:
        out = content;
        return {};
      case tomlEdit::refuse:
        break;
    }
    if (routerPath.empty()) {
      return Error(format("%s: the table mcp_servers.tovra could not be removed safely at line %d, because %s; "
                          "the file is unchanged: remove the entry by hand",
                          path, edit.line, edit.why));
    }
    return Error(format("%s: the table mcp_servers.tovra could not be placed safely at line %d, because %s; "
                        "the file is unchanged: add the entry by hand",
                        path, edit.line, edit.why));
  }
  if (hasJSONComments(content)) {
    return Error(format("%s has comments in it, which tovra does not rewrite: add the entry by hand", path));
  }
  std::optional<json::Value> entry;
  if (!routerPath.empty() && row.makeEntry) entry = row.makeEntry(routerPath);
  if (Error err = setJSONEntry(content, row.serversKey, entry, out)) {
    return Error::withCause(err, format("%s could not be read as its app writes it: %v", path, err));
  }
  return {};
}

}  // namespace

json::Value toJSON(const clientState& s) {
  json::Value v = json::Value::object();
  v.set("id", s.ID).set("name", s.Name).set("found", s.Found);
  if (!s.Config.empty()) v.set("config", s.Config);
  v.set("state", s.State);
  if (!s.Command.empty()) v.set("command", s.Command);
  if (!s.Manual.empty()) v.set("manual", s.Manual);
  return v;
}

clientState state(const agentClient& row, const std::string& routerPath) {
  clientState s;
  s.ID = row.id;
  s.Name = row.name;
  s.Found = found(row);
  s.Config = configPath(row);
  s.State = "absent";
  if (row.format == formatManual || s.Config.empty()) {
    s.State = "manual";
    s.Manual = row.manual;
    return s;
  }
  std::string content;
  if (Error err = readSettings(s.Config, content)) {
    if (!err.notExist()) s.State = "unreadable";
    return s;
  }
  std::string command;
  if (row.format == formatTOML) {
    command = tomlEntryCommand(content);
  } else {
    if (hasJSONComments(content)) s.Manual = commentsManual;
    command = jsonEntryCommand(content, row.serversKey);
  }
  if (!command.empty()) {
    s.Command = command;
    s.State = samePath(command, routerPath) ? "connected" : "other";
  } else if (!s.Manual.empty()) {
    s.State = "manual";
  }
  return s;
}

ownCommandResult runOwnCommand(const agentClient& row, const std::string& routerPath) {
  ownCommandResult r;
  if (!row.addCommand || row.removeCommand.empty() || !clientsHome().empty()) return r;
  std::string program;
  if (lookPath(row.removeCommand.front(), program)) return r;
  r.handled = true;

  const bool removing = routerPath.empty();
  if (!state(row, "").Command.empty()) {
    Error err = runCommand(row, program, row.removeCommand);
    if (removing) {
      r.err = err;
      return r;
    }
  }
  if (removing) return r;
  r.err = runCommand(row, program, row.addCommand(routerPath));
  return r;
}

Error write(const agentClient& row, const std::string& routerPath, std::string* ownerNote) {
  if (row.format == formatManual) return Error(row.manual);
  if (ownCommandResult own = runOwnCommand(row, routerPath); own.handled) return own.err;

  const std::string path = configPath(row);
  for (int attempt = 0; attempt < changeAttempts; attempt++) {
    std::string content;
    bool existed = true;
    if (Error err = readSettings(path, content)) {
      if (!err.notExist()) return err;
      existed = false;
      content.clear();
    }
    if (!existed && routerPath.empty()) return {};

    std::string updated;
    if (Error err = newContent(row, path, content, routerPath, updated)) return err;
    if (existed && updated == content) return {};

    if (existed) {
      // The backup keeps the file as it was before the router first changed it: made once,
      // never replaced.
      const std::string backup = path + ".tovra-backup";
      if (!exists(backup)) {
        bool already = false;
        if (Error err = writeNewFile(backup, content, 0600, already, ownerOf(path))) return err;
      }
    } else if (Error err = makeFolders(dirName(path), 0700)) {
      return err;
    }

    // The app may rewrite its own file at any moment (some do on every start); a change made
    // between the read above and the rename below would be lost, so it is checked for last.
    auto stillCurrent = [&]() -> Error {
      std::string now;
      Error err = readSettings(path, now);
      if (existed ? (!err && now == content) : err.notExist()) return {};
      return errChangedMeanwhile();
    };
    Error err = writeAtomic(path, updated, stillCurrent, ownerNote);
    if (!err.is(errChangedMeanwhile())) return err;
  }
  return Error(format("%s kept changing while tovra was changing it: try again when its app is idle", path));
}

}  // namespace tovra
