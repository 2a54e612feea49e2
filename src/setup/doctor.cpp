/*
 * Gathers findings about the router, its manifests, tovra's engine, the AI apps and the consent
 * records into one report, then prints it as text or JSON. doctor first turns the ids into table
 * rows, and an unknown id ends it before any check runs. The checks then run one after another on
 * the same report. The engine's check has to come before the apps' and the consent check, since
 * both use what it found. The exit status comes from the finished report.
 */
#include "setup/doctor.h"

#include <unistd.h>

#include "base/format.h"
#include "catalog/manifest.h"
#include "os/fd_write.h"
#include "os/files.h"
#include "os/home.h"
#include "os/paths.h"
#include "setup/clients_table.h"
#include "setup/commands.h"
#include "setup/doctor_apps.h"
#include "setup/doctor_engine.h"
#include "setup/doctor_report.h"
#include "setup/flags.h"
#include "setup/install.h"
#include "setup/usage.h"

namespace tovra {

namespace {

// This program, its installed copy, and the installed copy's signature file.
void checkRouter(report& r) {
  // The tests below take an empty self as an unknown path: the program then counts neither as the
  // installed copy nor as signed.
  std::string self;
  if (Error err = runningRouter(self)) {
    r.add("router", "router.program", "", mark::note, format("this program's path is unknown (%v), version %s", err,
                                                              routerVersion));
  } else {
    r.add("router", "router.program", "", mark::pass, format("this program: %s, version %s", self, routerVersion))
        .Facts.set("path", self)
        .set("version", std::string(routerVersion));
  }

  const std::string target = stablePath();
  const std::string installFix = format("Run `%s`.", ownCommand("install"));
  // Without an installed file there is no version or signature to compare, so this one failure
  // stands for the rest.
  if (!exists(target)) {
    r.add("router", "router.installed", "", mark::fail, format("no router is installed at %s", target), installFix);
    return;
  }
  // When this program is the installed copy, its version is known from the constant and
  // installedVersion is not called.
  const bool itself = !self.empty() && samePath(self, target);
  const std::string version = itself ? std::string(routerVersion) : installedVersion(target);
  check* c = nullptr;
  if (itself) {
    c = &r.add("router", "router.installed", "", mark::pass, format("installed at %s: this program", target));
  } else if (version.empty()) {
    // Has to come before the comparisons: an empty version is no version to rank.
    c = &r.add("router", "router.installed", "", mark::fail,
               format("the router installed at %s does not tell its version", target), installFix);
  } else if (version == routerVersion) {
    c = &r.add("router", "router.installed", "", mark::pass, format("installed at %s, version %s", target, version));
  } else if (newerVersion(version, routerVersion)) {
    c = &r.add("router", "router.installed", "", mark::pass,
               format("installed at %s, version %s, newer than this program", target, version));
  } else {
    // Reached by a version that is neither equal to this program's nor ranked above it by
    // newerVersion. A newer installed copy passes, so doctor run from an old download does not
    // advise installing over it.
    c = &r.add("router", "router.installed", "", mark::fail,
               format("installed at %s, version %s, older than this program's %s", target, version, routerVersion),
               installFix);
  }
  // The version fact is set in every branch, and is empty when the copy did not tell one.
  c->Facts.set("path", target).set("version", version);

  // A signature file belongs to its own build: only a copy of this very build must carry this
  // program's, which install brings in line.
  std::string mine, theirs;
  // readFile returns an error, so `!` means that the signature file was read. A file that exists
  // but cannot be read therefore counts as no signature.
  const bool selfSigned = !self.empty() && !readFile(self + ".sig", mine);
  const bool targetSigned = !readFile(target + ".sig", theirs);
  // Whether the installed copy is this very build; the two programs are read only when it matters.
  auto sameBuild = [&] {
    if (itself) return true;
    std::string selfBytes, targetBytes;
    // Compares the whole programs byte by byte, since two builds can carry the same version. If
    // either cannot be read, they count as different builds.
    return !readFile(self, selfBytes) && !readFile(target, targetBytes) && selfBytes == targetBytes;
  };
  // The order matters for cost: an unsigned program never gets to reading both files.
  const bool mustMatch = selfSigned && sameBuild();
  // With mustMatch set, a missing file and a differing one both fail, and install is the remedy
  // for either.
  if (mustMatch && (!targetSigned || mine != theirs)) {
    r.add("router", "router.signature", "", mark::fail,
          format("the installed copy is this build, but its signature file %s", targetSigned
                                                                                     ? "differs from this program's"
                                                                                     : "is missing"),
          installFix);
  } else if (mustMatch) {
    r.add("router", "router.signature", "", mark::pass, "its signature file matches this program's");
  } else {
    // Also covers an unsigned program and a copy from another build. Neither has a signature to
    // match here, so this is a note and not a failure.
    r.add("router", "router.signature", "", mark::note,
          targetSigned ? "it has a signature file of its own" : "it has no signature file (an unsigned build)");
  }
}

// Each manifest file: what it holds, or why the router leaves it out.
void checkManifests(report& r) {
  const std::string folder = joinPath(routerHome(), "manifests");
  std::vector<std::string> files = manifestFiles(folder);
  if (files.empty()) {
    r.add("router", "router.manifests", "", mark::note,
          format("no manifests in %s yet: the engine's is written when the router first reaches it", folder));
    return;
  }
  for (const std::string& path : files) {
    const std::string name = baseName(path);
    manifestReading m = readManifestFile(path);
    // The order of the cases matters: a file that could not be read has nothing to decode, and
    // m.Manifest is used only in the last case, after the errors and LeftOut are ruled out.
    if (m.ReadErr) {
      r.add("router", "router.manifest", name, mark::fail, format("cannot be read: %v", m.ReadErr),
            format("Make %s readable, or remove it.", path));
    } else if (m.DecodeErr) {
      // The advice differs because the router writes engine.json itself, so removing it loses
      // nothing, while another manifest has to be corrected by hand.
      r.add("router", "router.manifest", name, mark::fail, format("is not a manifest: %v", m.DecodeErr),
            name == "engine.json"
                ? format("Remove %s: the router writes it again when it next reaches the engine.", path)
                : format("Correct %s where it says, or remove it: the router leaves it out until then.", path))
          .Facts.set("path", path);
    } else if (!m.LeftOut.empty()) {
      // A manifest that is left out is a note, so it does not by itself turn the exit status to 1.
      r.add("router", "router.manifest", name, mark::note, "left out: " + m.LeftOut).Facts.set("path", path);
    } else {
      r.add("router", "router.manifest", name, mark::pass,
            format("%s %s, %s", m.Manifest.Owner.Name, m.Manifest.Owner.Version,
                   toolCount(static_cast<int64_t>(m.Manifest.Tools.size()))))
          .Facts.set("path", path)
          .set("tools", static_cast<int64_t>(m.Manifest.Tools.size()));
    }
  }
}

}  // namespace

int doctor(const std::vector<std::string>& args, std::ostream& out) {
  flagSet flags("doctor");
  describeCommand(flags);
  const bool* asJSON = flags.boolFlag("json", false, "answer in JSON");
  const bool* start = flags.boolFlag("start", false, "start tovra's engine when it does not run, as a tool call would");
  if (flagOutcome parsed = flags.parse(args); parsed != flagOutcome::ok) return exitCode(parsed);

  std::vector<const agentClient*> rows;
  for (const std::string& id : flags.args()) {
    const agentClient* row = clientByID(id);
    if (!row) {
      // Written to standard error, so that `out` holds either a whole report or nothing.
      writeFull(2, format("tovra-mcp doctor: tovra does not know an app %s; `tovra-mcp clients` lists the ids\n", id));
      return 2;
    }
    rows.push_back(row);
  }
  // Taken before the table fills rows, since afterwards the two cases look the same. checkApps
  // uses it to keep an app the user named even when nothing of it is found.
  const bool named = !rows.empty();
  if (!named) {
    // These are pointers to the table's own rows, so the table has to outlive the checks.
    for (const agentClient& row : clientTable()) rows.push_back(&row);
  }

  report r;
  checkRouter(r);
  checkManifests(r);
  engineFindings engine = checkEngine(r, *start);
  checkApps(r, rows, named, stablePath(), engine.installed);
  // The consent check needs the client that checkEngine hands back; without one it is skipped and
  // adds nothing to the report.
  if (engine.client) checkConsent(r, *engine.client);

  if (*asJSON) {
    writeJSONTo(out, reportJSON(r));
  } else {
    // Colour is decided for file descriptor 1, which takes `out` to be standard output.
    out << reportText(r, colourFor(1));
    out.flush();
  }
  return r.failed() ? 1 : 0;
}

}  // namespace tovra
