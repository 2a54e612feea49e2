/*
 * Follows a manifest from text to tool list: decoding it in two ways, judging whether it is
 * usable, merging a folder's files, standing in the built-in engine manifest, and writing
 * engine.json. Tests build manifest texts with small string helpers, put them in the fixture's
 * folder, load it, and compare names, reasons or log lines. The installed check and the trust age
 * outlive a single test, so TearDown sets them again. An Error that converts to true means
 * failure, hence ASSERT_FALSE around calls that must succeed.
 */
#include "catalog/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "json/json.h"
#include "os/atomic_write.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tovra {
namespace {

using ::testing::HasSubstr;
using testing::logCapture;
using testing::tempDir;

// What engineHere answers. Being a variable, it lets a test install the engine halfway through;
// SetUp clears it, so the next fixture test starts without an engine.
bool installed = false;
bool engineHere() { return installed; }

// Pastes its arguments in without escaping, so they must already be valid pieces of JSON. `extra`
// goes inside the owner object, behind its version, and has to start with a comma, as in
// ,"launch":{"command":"/bin/app"}. An empty owner gives the id "" and the name "N-".
std::string manifestText(std::string_view owner, std::string_view tools, std::string_view extra = "",
                         int format = 1) {
  return "{\"format\":" + std::to_string(format) + ",\"owner\":{\"id\":\"" + std::string(owner) +
         "\",\"name\":\"N-" + std::string(owner) + "\",\"version\":\"1\"" + std::string(extra) +
         "},\"tools\":" + std::string(tools) + "}";
}

std::string tool(std::string_view name, std::string_view kind = "engine") {
  return "{\"name\":\"" + std::string(name) + "\",\"description\":\"d\",\"inputSchema\":{\"type\":\"object\"},\"kind\":\"" +
         std::string(kind) + "\"}";
}

// The tools as a JSON array. (Built by appending: g++ 12 at -O3 warns falsely, -Wrestrict, about
// a literal added in front of a temporary string.)
std::string toolList(std::initializer_list<std::string> tools) {
  std::string list = "[";
  // A length over 1 means that a tool already follows the bracket, so the comma is due: two tools
  // give [A,B], none gives [].
  for (const std::string& t : tools) list.append(list.size() > 1 ? "," : "").append(t);
  return list.append("]");
}

class Manifests : public ::testing::Test {
 protected:
  void SetUp() override {
    installed = false;
    // Replaces the real check, so that the results do not depend on what is installed on the
    // machine running the tests.
    setEngineInstalledCheck(&engineHere);
  }
  void TearDown() override {
    setEngineInstalledCheck(nullptr);
    setManifestTrustAge(std::chrono::seconds(3));
  }
  tempDir dir;
};

// The manifest as a whole, to compare two readings of one text: as engine.json is written, and
// each tool's input schema byte for byte.
std::string written(const toolManifest& m) {
  std::string text;
  EXPECT_FALSE(json::encode(manifestValue(m), text, json::indented()));
  // The encoder lays a schema out anew, which would hide a difference in its white space; the raw
  // bytes are therefore added.
  for (const auto& t : m.Tools) text += "\n" + t.InputSchema;
  return text;
}

// A manifest is read where its members lie when they all have their types, and through JSON
// values otherwise; every text reads the same both ways, to the same manifest or the same error.
TEST(ManifestReading, BothWaysAgree) {
  // No expected result stands beside a text, because the two readers are only compared with each
  // other. Plain literals are used where a raw one could not spell a broken byte such as \xff or
  // \xc3.
  const char* texts[] = {
      R"({"format":1,"owner":{"id":"engine"},"tools":[]})",
      " { \"format\" : 1 ,\n \"owner\" : { \"id\" : \"engine\" , \"name\" : \"E\" } , \"tools\" : [ { \"name\" : \"a\" ,"
      " \"inputSchema\" : { \"type\" : \"object\" , \"x\" : [ 1 , 2 ] } } , { } , {\"name\":\"b\"} ] } ",
      R"({"format":1,"owner":{"id":"engine","name":"a \"q\" \\ \n \u00e9 \ud83d\ude00","version":"é"},"instructions":"\u003c&>"})",
      "{\"format\":1,\"owner\":{\"id\":\"bad \xff byte\"},\"tools\":[{\"name\":\"\xc3\"}]}",
      R"({"format":2,"format":1,"owner":{"id":"x"},"owner":{"id":"engine"},"tools":[{"name":"x","name":"y","long":true,"long":false}]})",
      R"({"format":null,"instructions":null,"written":null,"owner":null,"tools":null})",
      R"({"format":1,"owner":{"id":null,"name":null,"launch":null},"tools":[{"name":null,"long":null,"inputSchema":null,"view":null}]})",
      R"({"format":1,"tools":[{"name":"s","inputSchema":"text"},{"name":"n","inputSchema":-1.5e3},{"name":"l","inputSchema":[{}]}]})",
      R"({"format":1,"tools":[{"name":"k","kind":"app","family":"f","long":true,"view":"model","extra":[1,{"a":2}]}],"extra":{}})",
      R"({"format":1,"owner":{"id":"modeller","launch":{"command":"/bin/app"}}})",
      R"({"format":1,"owner":{"id":"modeller","launch":{"command":"/bin/app","args":[]}}})",
      R"({"format":1,"owner":{"id":"modeller","launch":{"command":"/bin/app","args":["-x",null]}}})",
      R"({"format":1,"owner":{"id":"modeller","launch":{"command":"/bin/app","args":null}}})",
      R"({"format":-7,"written":"2026-01-05T10:20:30Z"})",
      // Repeated members, escaped keys and deep schemas, as one pass over the text meets them.
      R"({"format":1,"owner":{"id":"engine","name":"E"},"owner":null,"tools":"x","tools":[{"name":"a"}]})",
      R"({"format":1,"owner":{"id":"modeller","launch":{"command":"/a"},"launch":null},"tools":[{"name":"a"}],"tools":null})",
      R"({"f\u006frmat":1,"owner":{"\u0069d":"engine"},"tools":[{"n\u0061me":"a","inputSchema":{"a":{"b":[[[{"c":null}]]]}}}]})",
      R"({"format":1,"tools":[{"name":"a"}]} x)",
      R"({"format":1,"tools":[{"name":"a"},]})",
      R"({"format":1,"tools":[{"name":"a"} {"name":"b"}]})",
      R"({"format":1,"owner":{"id":"engine",}})",
      R"({"format":1,"tools":[{"name":"a","inputSchema":{"x":tru}}]})",
      "{\"format\":1,\"tools\":[{\"name\":\"a\\u00\"}]}",
      // Members of other types, which only the reading through values takes.
      R"({"format":"1"})",
      R"({"format":1.0})",
      R"({"format":1e0})",
      R"({"format":99999999999999999999})",
      R"({"format":1,"owner":"engine"})",
      R"({"format":1,"owner":{"id":7}})",
      R"({"format":1,"owner":{"id":"modeller","launch":[]}})",
      R"({"format":1,"owner":{"id":"modeller","launch":{"command":1}}})",
      R"({"format":1,"owner":{"id":"modeller","launch":{"command":"c","args":"-x"}}})",
      R"({"format":1,"tools":{}})",
      R"({"format":1,"tools":[null,{"name":"a"}]})",
      R"({"format":1,"tools":[1]})",
      R"({"format":1,"tools":[{"name":"a","long":"yes"}]})",
      R"({"format":1,"tools":[{"name":5}]})",
      R"({"instructions":true})",
      "[]", "null", "\"x\"", "1", "{", "", "{\"format\":1,}",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    toolManifest direct, viaValues;
    Error a = decodeManifest(text, direct), b = decodeManifestFromValues(text, viaValues);
    // Messages must match word for word. The manifests are compared only when both readings
    // succeed: after an error their contents do not count.
    EXPECT_EQ(a.text(), b.text());
    if (!a && !b) {
      EXPECT_EQ(written(direct), written(viaValues));
    }
  }
  // The engine's tool list, read both ways as well.
  for (const char* list : {"[]", " [ {\"name\":\"a\",\"inputSchema\":{ }} ] ", "null", " null ", "[null]", "{}", "[{\"long\":1}]", "["}) {
    SCOPED_TRACE(list);
    toolManifest direct, viaValues;
    Error a = decodeTools(list, direct.Tools);
    // decodeTools takes a bare list, the other reader a whole manifest, so the list is wrapped.
    // That moves it 9 bytes to the right, and a message could name another place; only success or
    // failure is compared here.
    Error b = decodeManifestFromValues(std::string("{\"tools\":") + list + "}", viaValues);
    EXPECT_EQ(static_cast<bool>(a), static_cast<bool>(b));
    if (!a && !b) {
      EXPECT_EQ(written(direct), written(viaValues));
    }
  }
}

TEST_F(Manifests, LeftOutWithTheirReasons) {
  // A real file with the execute bits set, so that a launch command naming it counts as installed,
  // unlike /no/such/app.
  std::string app = dir.write("bin/app", "#!/bin/sh\n", 0755);
  struct testCase {
    std::string file, text, reason;
  } cases[] = {
      {"explorer.json", manifestText("modeller", "[]", ",\"launch\":{\"command\":\"" + app + "\"}"),
       "the file is not named after its owner"},
      {"Explorer.json", manifestText("explorer", "[]", ",\"launch\":{\"command\":\"" + app + "\"}"),
       "the file is not named after its owner"},
      {"engine.json", manifestText("engine", "[]", "", 2), "format 2, this router reads 1"},
      {"modeller.json", manifestText("modeller", "[]", ",\"launch\":{\"command\":\"/no/such/app\"}"),
       "its app is not installed (/no/such/app)"},
      {"explorer2.json", manifestText("", "[]"), "unknown owner "},
      {".json", manifestText("", "[]"), "unknown owner "},
      {"other.json", manifestText("other", "[]"), "unknown owner other"},
  };
  // No manifest file is written: usable judges the decoded manifest against the name in the path.
  // The cases also fix which reason comes first: explorer2.json with an empty owner is reported
  // for its unknown owner, not for its name, and .json is refused although its name matches its
  // empty owner.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    toolManifest m;
    ASSERT_FALSE(decodeManifest(c.text, m));
    EXPECT_EQ(usable(dir.at(c.file), m), c.reason);
  }
  toolManifest m;
  // A missing launch and a launch with an empty command get the same reason.
  ASSERT_FALSE(decodeManifest(manifestText("modeller", "[]"), m));
  EXPECT_EQ(usable("modeller.json", m), "no launch command");
  ASSERT_FALSE(decodeManifest(manifestText("modeller", "[]", ",\"launch\":{\"command\":\"\"}"), m));
  EXPECT_EQ(usable("modeller.json", m), "no launch command");
  ASSERT_FALSE(decodeManifest(manifestText("explorer", "[]", ",\"launch\":{\"command\":\"" + app + "\"}"), m));
  EXPECT_EQ(usable("/x/explorer.json", m), "");
}

TEST_F(Manifests, CatalogueOrderDuplicatesAndLogLines) {
  std::string app = dir.write("bin/app", "#!/bin/sh\n", 0755);
  std::string launch = ",\"launch\":{\"command\":\"" + app + "\",\"args\":[\"-x\"]}";
  // The files are written in the reverse of the order expected below. "calculate" occurs twice and
  // the engine's is kept, and the explorer's tool without a name is left out.
  dir.write("manifests/modeller.json", manifestText("modeller", toolList({tool("calculate", "app"), tool("draw", "app")}), launch));
  dir.write("manifests/explorer.json", manifestText("explorer", toolList({tool("explore", "app"), tool("", "app")}), launch));
  dir.write("manifests/engine.json", manifestText("engine", toolList({tool("calculate"), tool("check_job")})));
  dir.write("manifests/broken.json", "{\"format\": \"one\"}");
  dir.write("manifests/unfinished.json", "{\n  \"format\": 1,\n  \"tools\": [\n    {\"name\": \"x\"},\n  ]\n}\n");
  dir.write("manifests/notes.txt", "not a manifest");
  logCapture log;
  auto tools = loadTools(dir.at("manifests"));
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.Name + "@" + t.Owner.ID);
  EXPECT_THAT(names, ::testing::ElementsAre("calculate@engine", "check_job@engine", "explore@explorer", "draw@modeller"));
  EXPECT_EQ(tools[2].Owner.Launch->Args, std::vector<std::string>{"-x"});
  // Decoding errors say where in the file the fault is.
  EXPECT_EQ(log.count("manifest broken.json: json: cannot unmarshal string into field format of type int64 at line 1, "
                      "column 12 (byte offset 11)"),
            1);
  EXPECT_EQ(log.count("manifest unfinished.json: invalid character ']' looking for beginning of value at line 5, column "
                      "3 (byte offset 51)"),
            1);
}

TEST_F(Manifests, BuiltInStandsInOnlyWhenInstalledAndNoUsableEngineFile) {
  // The folder does not exist yet, which gives an empty result and not an error.
  EXPECT_TRUE(loadManifests(dir.at("manifests")).empty());
  installed = true;
  auto ms = loadManifests(dir.at("manifests"));
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Owner.Version, "built-in");
  EXPECT_EQ(ms[0].Owner.Name, "tovra engine");
  std::vector<std::string> names;
  for (const auto& t : ms[0].Tools) {
    names.push_back(t.Name);
    EXPECT_EQ(t.Kind, "engine");
    json::Value schema;
    ASSERT_FALSE(json::parse(t.InputSchema, schema)) << t.Name;
    // A schema without "properties" passes; where there are some, each needs a type and a
    // description.
    if (const json::Value* props = schema.get("properties")) {
      for (const auto& p : props->members()) {
        EXPECT_TRUE(p.value.get("type") && p.value.get("description")) << t.Name << "." << p.key;
      }
    }
  }
  EXPECT_THAT(names, ::testing::ElementsAre("describe_model", "calculate", "sensitivity", "check_job", "cancel_job", "list_windows"));
  // A start reads the built-in document without checking its JSON: it must be valid, and read
  // so it must give what the checked reading gives.
  ASSERT_TRUE(json::valid(builtinEngineManifest));
  toolManifest checked;
  ASSERT_FALSE(decodeManifest(builtinEngineManifest, checked));
  std::string a, b;
  ASSERT_FALSE(json::encode(manifestValue(checked), a));
  ASSERT_FALSE(json::encode(manifestValue(ms[0]), b));
  EXPECT_EQ(a, b);

  // A file in format 2 is unusable, so the built-in manifest stands in for it, and the count of
  // one shows that the two are not both taken.
  dir.write("manifests/engine.json", manifestText("engine", "[]", "", 2));
  ASSERT_EQ(loadManifests(dir.at("manifests")).size(), 1u);
  EXPECT_EQ(loadManifests(dir.at("manifests"))[0].Owner.Version, "built-in");
  dir.write("manifests/engine.json", manifestText("engine", toolList({tool("calculate")})));
  EXPECT_EQ(loadManifests(dir.at("manifests"))[0].Owner.Version, "1");
}

// Every reading sees the folder as it is now, also where it reuses what it decoded before (here
// every file is trusted at once): a file written over in place, one replaced through a rename
// with the same size, one that no longer decodes, and one that went away.
TEST_F(Manifests, EveryReadingSeesTheFilesAsTheyAreNow) {
  setManifestTrustAge(std::chrono::seconds(0));
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& t : loadTools(dir.at("manifests"))) out.push_back(t.Name);
    return out;
  };
  std::string path = dir.write("manifests/engine.json", manifestText("engine", toolList({tool("alpha")})));
  EXPECT_THAT(names(), ::testing::ElementsAre("alpha"));
  // Nothing changed since the last reading, so this one may reuse what was decoded then and must
  // give the same.
  EXPECT_THAT(names(), ::testing::ElementsAre("alpha"));
  dir.write("manifests/engine.json", manifestText("engine", toolList({tool("alpha"), tool("beta")})));
  EXPECT_THAT(names(), ::testing::ElementsAre("alpha", "beta"));
  // gamma and zeta have as many letters as alpha and beta, 9 together, so the file keeps its size
  // and a comparison of sizes alone would miss the change.
  ASSERT_FALSE(writeFileAtomic(path, manifestText("engine", toolList({tool("gamma"), tool("zeta")})), 0600));
  EXPECT_THAT(names(), ::testing::ElementsAre("gamma", "zeta"));
  dir.write("manifests/engine.json", "{");
  {
    // Captures both failing readings: two log lines show that a broken file is reported at each of
    // them, not just the first time. No built-in tools appear, as the engine does not count as
    // installed here.
    logCapture log;
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(log.count("manifest engine.json: "), 2) << log.text();
  }
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_TRUE(names().empty());
}

TEST_F(Manifests, InstructionsJoinPreambleAndOwnTexts) {
  EXPECT_EQ(instructions(dir.at("none")), instructionsPreamble);
  // Written out by hand since manifestText has no place for instructions. The text has white space
  // at both ends, the last of it a JSON escape; what comes out is trimmed and set off from the
  // preamble by a blank line.
  dir.write("manifests/engine.json",
            "{\"format\":1,\"owner\":{\"id\":\"engine\"},\"instructions\":\"  engine words \\n\",\"tools\":[]}");
  EXPECT_EQ(instructions(dir.at("manifests")), std::string(instructionsPreamble) + "\n\nengine words");
}

TEST_F(Manifests, WrittenEngineManifest) {
  std::string tools = R"([{"name":"calculate","description":"a < b & c","inputSchema":{"type":"object","properties":{}},"kind":"engine","extra":1},
                         {"name":"check_job","description":"","inputSchema":{"type":"object"},"kind":"engine","long":true,"view":"model"}])";
  ASSERT_FALSE(writeEngineManifest(dir.at("m/deep"), "2.4.1", tools));
  std::string text = dir.read("m/deep/engine.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_THAT(text, HasSubstr("\"description\": \"a \\u003c b \\u0026 c\""));
  EXPECT_THAT(text, HasSubstr("    \"version\": \"2.4.1\"\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("extra")));
  // The schema came in on one line and is laid out again at its depth, in its own member order; an
  // empty object stays {}.
  EXPECT_THAT(text, HasSubstr("\"inputSchema\": {\n        \"type\": \"object\",\n        \"properties\": {}\n      },"));
  json::Value v;
  ASSERT_FALSE(json::parse(text, v));
  EXPECT_EQ(v.members().back().key, "written");
  // 20 characters is the length of a stamp in whole seconds such as 2026-01-05T10:20:30Z.
  EXPECT_EQ(v.get("written")->str().size(), 20u);
  struct stat st;
  ASSERT_EQ(stat(dir.at("m/deep/engine.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner only, for the file and for
  // the folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.at("m/deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto ms = loadManifests(dir.at("m/deep"));
  // The engine does not count as installed, so this one manifest can only be the file just
  // written.
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Tools.size(), 2u);
  EXPECT_TRUE(ms[0].Tools[1].Long);

  // A tool list that does not decode leaves the file as it was.
  EXPECT_TRUE(writeEngineManifest(dir.at("m/deep"), "9", "{\"not\":\"a list\"}"));
  // The rejected call carried version "9", so the bytes would differ had it replaced the file.
  EXPECT_EQ(dir.read("m/deep/engine.json"), text);
}

}  // namespace
}  // namespace tovra
