// The initialize answer written as bytes must be the line that encoding its JSON values gives.
#include "mcp/initialize_answer.h"

#include <gtest/gtest.h>

#include "catalog/manifest.h"
#include "json/json.h"
#include "os/home.h"

namespace tovra {
namespace {

// Builds the reference answer through json::Value, so that the test compares initializeAnswer with
// the general encoder instead of with hand-written lines. The protocol and the instructions go in
// as text for the encoder to escape.
std::string encoded(std::string_view id, std::string_view protocol, std::string_view instructions) {
  json::Value tools = json::Value::map();
  tools.set("listChanged", true);
  json::Value caps = json::Value::map();
  caps.set("tools", std::move(tools)).set("resources", json::Value::map());
  json::Value info = json::Value::map();
  info.set("name", "tovra").set("title", "tovra").set("version", routerVersion);
  json::Value result = json::Value::map();
  result.set("protocolVersion", std::string(protocol)).set("capabilities", std::move(caps));
  result.set("serverInfo", std::move(info)).set("instructions", std::string(instructions));
  json::Value m = json::Value::map();
  // The id is JSON text already, so it goes in raw: "a7" in quotes stays a string and 0 stays a
  // number. An empty id becomes null.
  m.set("jsonrpc", "2.0")
      .set("id", json::Value::raw(id.empty() ? "null" : std::string(id)))
      .set("result", std::move(result));
  std::string out;
  // The error tests true when it is set, so this expects success. A failed encode is recorded and
  // the caller's comparison still runs.
  EXPECT_FALSE(json::encode(m, out));
  return out;
}

TEST(initializeAnswer, IsTheEncodedLine) {
  struct testCase {
    std::string id, protocol, instructions;
  } cases[] = {
      {"0", "2025-06-18", "tovra is software.\n\nengine words"},
      {"", "2024-11-05", ""},
      {"\"a7\"", "x", "quotes \" and \\ and tabs \t"},
      // The id is re-emitted compacted and escaped, as a raw value is encoded.
      {" \"<a&b>\" ", "<v>", "a <b> & c \u2028 \u2029 \x01"},
      {"{\"k\": [1, 2]}", "2025-06-18", "bad \xff byte, \xc3\xa9"},
      {"-1.5e3", "", "é"},
      {"1", "2025-06-18", std::string(instructionsPreamble) + "\n\nwords <b> & \"c\""},
      {"2", "2025-06-18", std::string(instructionsPreamble)},
  };
  // The trace names the id, since a mismatch alone would not tell which row failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(initializeAnswer(c.id, c.protocol, c.instructions), encoded(c.id, c.protocol, c.instructions));
  }
}

}  // namespace
}  // namespace tovra
