#include "setup/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "base/format.h"
#include "base/number.h"
#include "base/text.h"
#include "engine/launch.h"
#include "json/json.h"
#include "os/fd_write.h"
#include "os/files.h"
#include "os/home.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/programs.h"
#include "run/collect.h"
#include "setup/atomic_write.h"
#include "setup/commands.h"
#include "setup/flags.h"
#include "setup/usage.h"

namespace tovra {

namespace {

// How long an installed router may take to tell its version.
constexpr auto versionLimit = std::chrono::seconds(20);

// The router's working folder. Nothing in the router changes it, so it is still the one the
// process started with.
Error workingFolder(std::string& out) {
  std::string buf(PATH_MAX, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return Error::sys(errno, "getwd");
    buf.resize(buf.size() * 2);
  }
  out.assign(buf.c_str());
  return {};
}

// The path made absolute against the working folder (the path itself when that is unknown).
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string cwd;
  if (workingFolder(cwd)) return path;
  return joinPath(cwd, path);
}

// Deletes what earlier installs left: target + ".old-" + anything; failures are ignored.
void removeLeftovers(const std::string& target) {
  const std::string folder = dirName(target);
  const std::string prefix = baseName(target) + ".old-";
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix) names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) (void)removeFile(joinPath(folder, name));
}

// Writes a new executable file with mode 0755 exactly (whatever the umask), flushed to disk so
// that a crash of the machine cannot leave a truncated program under the router's name.
Error writeExecutable(const std::string& path, std::string_view data) {
  (void)removeFile(path);
  int fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0755);
  if (fd < 0) return Error::sys(errno, "open", path);
  auto fail = [&](int err, const char* op) {
    ::close(fd);
    ::unlink(path.c_str());
    return Error::sys(err, op, path);
  };
  if (int err = writeFull(fd, data)) return fail(err, "write");
  if (::fchmod(fd, 0755) != 0) return fail(errno, "chmod");
  if (int err = syncToDisk(fd)) return fail(err, "sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Error::sys(err, "close", path);
  }
  return {};
}

installResult failed(Error err) {
  installResult r;
  r.err = std::move(err);
  return r;
}

}  // namespace

Error runningRouter(std::string& out) {
  std::string exe;
  if (Error err = executablePath(exe)) return err;
  if (exe.empty()) return Error("cannot find executable path");
  if (exe[0] != '/') {
    if (exe.rfind("./", 0) == 0) exe.erase(0, 2);
    std::string cwd;
    if (Error err = workingFolder(cwd)) return err;
    exe = joinPath(cwd, exe);
  }
  std::string resolved;
  out = realPath(exe, resolved) ? exe : resolved;
  return {};
}

std::string stablePath() { return joinPath(absolute(routerHome()), "tovra-mcp"); }

installResult install() {
  std::string source;
  if (Error err = runningRouter(source)) return failed(err);
  const std::string target = stablePath();
  // The router running from its installed place never copies itself.
  if (samePath(source, target)) return {target, false, {}};

  std::string data;
  if (Error err = readFile(source, data)) return failed(err);
  std::string installed;
  if (!readFile(target, installed)) {
    // Byte for byte: what equal digests of the two would say, without hashing both files.
    if (data == installed) {
      Error err = copySignature(source, target);
      return {target, false, err};
    }
    // A newer router, whichever product installed it, stays.
    if (newerVersion(installedVersion(target), routerVersion)) return {target, false, {}};
    // A signed router is not replaced by an unsigned build.
    if (!exists(source + ".sig") && exists(target + ".sig")) return {target, false, {}};
  }

  if (Error err = mkdirAll(dirName(target), 0700)) return failed(err);
  removeLeftovers(target);

  // The new copy is complete on disk before the old one moves, so a failed write leaves the
  // installed router as it was.
  const std::string fresh = target + ".new";
  if (Error err = writeExecutable(fresh, data)) return failed(err);

  // The old file is renamed rather than overwritten: routers running from it keep their file,
  // and every new start finds the complete new one.
  std::string aside;
  if (exists(target)) {
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    aside = format("%s.old-%d", target, static_cast<int64_t>(now.count()));
    if (Error err = renameFile(target, aside)) {
      (void)removeFile(fresh);
      return failed(err);
    }
  }
  (void)removeFile(target + ".sig");
  if (Error err = renameFile(fresh, target)) {
    (void)removeFile(fresh);
    // Put the old router back rather than leave none.
    if (!aside.empty()) (void)renameFile(aside, target);
    return failed(err);
  }
  // A failure leaves a leftover that the next install deletes.
  if (!aside.empty()) (void)removeFile(aside);

  Error err = copySignature(source, target);
  return {target, true, err};
}

Error copySignature(const std::string& source, const std::string& target) {
  std::string sig;
  if (readFile(source + ".sig", sig)) return {};
  std::string current;
  if (!readFile(target + ".sig", current) && current == sig) return {};
  return writeAtomic(target + ".sig", sig);
}

std::string installedVersion(const std::string& path) {
  processSetup run;
  run.program = path;
  run.args = {"--version"};
  run.stdoutMode = streamMode::pipe;
  collected c = runCollect(run, versionLimit);
  if (c.err) return {};
  std::string_view text = trimSpace(c.stdoutText);
  constexpr std::string_view name = "tovra-mcp ";
  if (text.substr(0, name.size()) == name) text = trimSpace(text.substr(name.size()));
  return std::string(text);
}

std::optional<versionNumbers> parseVersion(std::string_view text) {
  // The engine launch asks the same question of the router's own version; one rule for both.
  if (!signedBuild(text)) return std::nullopt;
  int64_t n[3] = {};
  for (int i = 0; i < 3; i++) {
    size_t dot = text.find('.');
    if (!parseInt64(text.substr(0, dot), n[i])) return std::nullopt;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return versionNumbers{n[0], n[1], n[2]};
}

bool newerVersion(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  if (!va) return false;
  auto vb = parseVersion(b);
  if (!vb) return true;
  if (va->major != vb->major) return va->major > vb->major;
  if (va->minor != vb->minor) return va->minor > vb->minor;
  return va->patch > vb->patch;
}

int installCommand(const std::vector<std::string>& args, std::ostream& out) {
  flagSet flags("install");
  describeCommand(flags);
  const bool* asJSON = flags.boolFlag("json", false, "answer in JSON");
  if (flagOutcome parsed = flags.parse(args, 0); parsed != flagOutcome::ok) return exitCode(parsed);

  installResult r = install();
  if (*asJSON) {
    json::Value v = json::Value::object();
    v.set("changed", r.changed);
    if (r.err) v.set("error", r.err.text());
    v.set("path", r.path);
    writeJSONTo(out, v);
  } else if (r.err) {
    out << format("Could not install the router: %v\n", r.err);
  } else if (r.changed) {
    out << format("Installed the router at %s\n", r.path);
  } else {
    out << format("The router at %s is this build already\n", r.path);
  }
  return r.err ? 1 : 0;
}

}  // namespace tovra
