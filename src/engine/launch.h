// Finding or starting the engine service: its home and descriptor, the installed Java runtime and
// engine jar, the start settings and argument list, the start itself and its status line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/pipe.h"
#include "engine/stream.h"
#include "os/process.h"
#include "run/cancel.h"

namespace tovra {

// The engine service's folder: TOVRA_SIDECAR_HOME when set and not empty, else "sidecar" in the
// tovra folder.
std::string sidecarHome();

// The socket path that the descriptor "sidecar.json" in the engine's home names. Errors: the
// file's read error unchanged, or "unreadable descriptor" (not JSON, or "pipe" empty).
Error descriptorPipe(std::string& pipe);

// A stream to a running engine service, starting one when the descriptor names none that answers.
// The engine client's dial.
Error findOrStartSidecar(std::shared_ptr<byteStream>& out);

// The Java runtime and the engine jar of the installed engine (TOVRA_ENGINE_JAVA and
// TOVRA_ENGINE_JAR override them), or the error that says the engine is not installed.
Error installedEngine(std::string& java, std::string& jar);

// True when the descriptor names a socket path or the installed engine is found.
bool engineInstalled();

// Where the engine was looked for and what was found there: the descriptor, and the Java runtime
// and engine jar (each from its environment variable, the tools folder or, for the runtime, the
// search path).
struct engineSearch {
  std::string descriptor;  // the descriptor's path
  Error descriptorErr;     // why it names no socket path; none when it names one
  std::string tools;       // the tools folder
  std::string java;        // the Java runtime found, or empty
  std::string javaFrom;    // "TOVRA_ENGINE_JAVA", "the tools folder" or "the search path"
  std::string version;     // the engine version that the tools folder names, or empty
  std::string jar;         // the engine jar found, or empty
  std::string jarFrom;     // "TOVRA_ENGINE_JAR" or "the tools folder"

  // What `engineInstalled` answers.
  bool installed() const { return !descriptorErr || (!java.empty() && !jar.empty()); }
  // One line for the log on where each part was looked for and what was missing.
  std::string where() const;
};
engineSearch searchEngine();

// Looks for the engine once; when it does not count as installed, logs where it was looked for,
// so that a tool list without the engine's tools explains itself. Gives `installed()`.
bool logEngineSearch();

// The start settings, "start.json" in the engine's home.
struct startConfig {
  int64_t HeapGb = 0;
  std::vector<std::string> JvmOptions;
  int64_t Threads = 0;
  std::vector<std::string> EngineOptions;
  std::string Priority;
};

// The start settings, or none: a file that cannot be read or decoded, with "heapGb" 0 or less or
// with "threads" below 0 counts as no file.
std::optional<startConfig> readStartConfig();
// The same test on the file's text.
std::optional<startConfig> parseStartConfig(std::string_view text);

// The engine service's command line after the Java runtime, and the environment entries added
// to the router's own.
struct sidecarCommand {
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value"
};
sidecarCommand sidecarArgs(std::string_view jar, const std::optional<startConfig>& config);

// The engine's main class.
constexpr std::string_view sidecarMainClass = "com.tovra.sidecar.Sidecar";

// True when the router's version is a release version: three dot-separated decimal numbers and
// no "-" anywhere.
bool signedBuild();
bool signedBuild(std::string_view version);

// How long a start may take: until the status line, and then until the descriptor of an engine
// service that another program started answers. A start that failed waits up to `ended` for the
// process to end, so that its log line can give the exit status.
struct startLimits {
  steadyClock::duration ready = std::chrono::seconds(90);
  steadyClock::duration otherReady = std::chrono::seconds(60);
  steadyClock::duration ended = std::chrono::seconds(1);
};

// Starts the engine service, detached, and gives the socket path that its status line reports.
Error startSidecar(std::string& pipe, const startLimits& limits = {});

// Waits up to `span` for the descriptor of an engine service that another program started to
// name a socket that accepts a connection, and gives that socket path.
Error awaitDescriptor(steadyClock::duration span, std::string& pipe);

// Gives a started engine service the nice value 10; a failure is only logged.
void lowerPriority(pid_t pid);

// Marks a program to outlive the router: it gets a process session of its own.
processSetup& detached(processSetup& spec);

// What the engine service's output says about its start; fed one line at a time.
class statusReader {
 public:
  // The verdict when the line decides one: a socket path, or an error; "running" asks the caller
  // to wait for the other engine service's descriptor.
  enum class outcome { none, ready, running, refused };
  outcome line(std::string_view text);
  // The socket path of a "ready" line, or the refusal's error.
  const std::string& pipe() const { return pipe_; }
  const Error& error() const { return err_; }
  // The verdict when the output ends before a status line.
  Error endedEarly() const;
  // The last line that was not blank and not a status line, or empty.
  const std::string& last() const { return last_; }

 private:
  std::string pipe_;
  Error err_;
  std::string last_;
};

// The beginning of a status line, exactly.
constexpr std::string_view statusPrefix = "{\"_sidecar\":";
// The longest output line read from the engine service; a longer one ends the reading.
constexpr size_t maxOutputLine = size_t{1} << 20;

}  // namespace tovra
