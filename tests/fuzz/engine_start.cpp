// libFuzzer target: what the router reads when it starts the engine service. The first byte sets
// the longest line (1 to 128 bytes, where the router allows 1 MiB); the rest is both the engine
// service's output and a start settings file.
// - Output: the lines are the text split at line feeds, each without one carriage return before
//   its line feed, up to the first line that is too long. A status line always gives a verdict,
//   any other line none; a status line that the engine writes for any socket path or reason
//   gives back exactly that path or reason; output that ends first names its last line.
// - Start settings: accepted only with a heap above 0 and no negative thread count; they write
//   back to JSON that reads as the same settings; the engine's arguments are laid out in order.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "engine/launch.h"
#include "fuzz_check.h"
#include "json/json.h"
#include "os/process.h"

namespace {

using namespace tovra;
using fuzz::check;

// The engine service's output as the router reads it: from a file descriptor, line by line.
std::vector<std::string> readLines(std::string_view output, size_t max, bool& tooLong) {
  int fd = ::memfd_create("output", 0);
  if (fd < 0) fuzz::fail("memfd_create");
  for (std::string_view rest = output; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) fuzz::fail("write");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::lseek(fd, 0, SEEK_SET);
  lineReader reader(fd, max);
  std::vector<std::string> lines;
  for (std::string line; reader.next(line);) lines.push_back(line);
  tooLong = static_cast<bool>(reader.err());
  ::close(fd);
  return lines;
}

std::vector<std::string> expectedLines(std::string_view output, size_t max, bool& tooLong) {
  std::vector<std::string> lines;
  tooLong = false;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > max) {
      tooLong = true;
      break;
    }
    lines.emplace_back(line);
  }
  return lines;
}

void checkOutput(std::string_view output, size_t max) {
  bool tooLong, expectTooLong;
  std::vector<std::string> lines = readLines(output, max, tooLong);
  check(lines == expectedLines(output, max, expectTooLong) && tooLong == expectTooLong,
        "the lines read are not the output's lines");

  statusReader status;
  std::string last;
  bool verdict = false;
  for (const std::string& line : lines) {
    statusReader::outcome o = status.line(line);
    verdict = line.compare(0, statusPrefix.size(), statusPrefix) == 0;
    check((o != statusReader::outcome::none) == verdict, "a verdict from a line that is not a status line", line);
    if (o == statusReader::outcome::refused) {
      check(status.error().text().rfind("the engine service refused to start: ", 0) == 0, "a refusal worded otherwise");
    }
    if (verdict) break;  // the router reads no further
    if (!trimSpace(line).empty()) last = line;
  }
  if (!verdict) {
    check(status.endedEarly().text() == "the engine service stopped before it was ready: " + last,
          "output that ended early names another line", status.endedEarly().text());
  }

  // Any text as the socket path or reason of a status line that the engine writes.
  for (const std::string& line : lines) {
    if (!fuzz::validUTF8(line)) continue;
    auto statusLine = [&](std::string_view state, std::string_view key) {
      json::Value v = json::Value::object();
      v.set("_sidecar", state).set(key == "pipe" ? "pipe" : "reason", line);
      return json::encode(v);
    };
    statusReader ready;
    check(ready.line(statusLine("ready", "pipe")) == statusReader::outcome::ready && ready.pipe() == line,
          "a ready line's socket path does not read back", line);
    statusReader refused;
    check(refused.line(statusLine("no licence", "reason")) == statusReader::outcome::refused &&
              refused.error().text() == "the engine service refused to start: " + line,
          "a refusal's reason does not read back", line);
    statusReader running;
    check(running.line(statusLine("running", "pipe")) == statusReader::outcome::running, "running is not running");
  }
}

json::Value configValue(const startConfig& c) {
  auto list = [](const std::vector<std::string>& items) {
    json::Value v = json::Value::array();
    for (const auto& s : items) v.push(s);
    return v;
  };
  json::Value v = json::Value::object();
  v.set("heapGb", c.HeapGb).set("jvmOptions", list(c.JvmOptions)).set("threads", c.Threads);
  v.set("engineOptions", list(c.EngineOptions)).set("priority", c.Priority);
  return v;
}

void checkStartSettings(std::string_view text) {
  std::optional<startConfig> config = parseStartConfig(text);
  sidecarCommand cmd = sidecarArgs("/t/core/1.0/engine.jar", config);
  std::vector<std::string> want = {"--enable-native-access=ALL-UNNAMED"};
  if (config) {
    want.push_back(format("-Xmx%dg", config->HeapGb));
    want.insert(want.end(), config->JvmOptions.begin(), config->JvmOptions.end());
  }
  for (std::string_view a : {"-Dstdout.encoding=UTF-8", "-Dstderr.encoding=UTF-8", "-cp", "/t/core/1.0/engine.jar"}) {
    want.emplace_back(a);
  }
  want.emplace_back(sidecarMainClass);
  want.push_back("--home");
  want.push_back(sidecarHome());
  if (signedBuild()) want.push_back("--require-signed");
  if (config) want.insert(want.end(), config->EngineOptions.begin(), config->EngineOptions.end());
  check(cmd.args == want, "the engine's arguments are out of order");
  bool threads = config && config->Threads > 0;
  check(cmd.env == (threads ? std::vector<std::string>{format("TOVRA_ENGINE_THREADS=%d", config->Threads)}
                            : std::vector<std::string>{}),
        "the engine's environment is wrong");
  if (!config) return;

  check(config->HeapGb > 0 && config->Threads >= 0, "start settings accepted with a bad heap or thread count");
  std::string written = json::encode(configValue(*config));
  std::optional<startConfig> again = parseStartConfig(written);
  check(again.has_value(), "written start settings are not accepted", written);
  std::string twice = json::encode(configValue(*again));
  check(twice == written, "start settings do not read back as written", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = fuzz::text(data + 1, size - 1);
  checkOutput(rest, 1 + (data[0] & 127));
  checkStartSettings(rest);
  return 0;
}
