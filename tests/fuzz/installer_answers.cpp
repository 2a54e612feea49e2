// libFuzzer target: the installer's answers file, kept for the Vozudazo app, and the installer's
// id lists and names. Whatever the old file holds, the answers kept from it with the new ones
// set over them write a file of exactly "answers" and "written" that reads back as those
// answers; id lists have no empty or padded ids; a name on one line has no runs of white space.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "base/stamp.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "json/json.h"
#include "setup/installer.h"

namespace {

using namespace tovra;
using fuzz::check;
using answers = std::map<std::string, std::string>;

std::string written(const answers& a, std::chrono::system_clock::time_point now) {
  std::string text;
  check(!installerAnswersText(a, now, text), "answers do not encode");
  return text;
}

void checkAnswersFile(std::string_view old) {
  answers all = readInstallerAnswers(old);
  bool utf8 = true;
  for (const auto& [id, answer] : all) utf8 = utf8 && fuzz::validUTF8(id) && fuzz::validUTF8(answer);
  all["cursor"] = "yes";
  all["zed"] = "no";

  const auto now = std::chrono::system_clock::now();
  const std::string text = written(all, now);
  check(!text.empty() && text.back() == '\n', "the file does not end with a newline");
  json::Value doc;
  check(!json::parse(text, doc) && doc.isObject() && doc.members().size() == 2, "the file is not an object of two");
  check(doc.members()[0].key == "answers" && doc.members()[1].key == "written", "the members are not answers, written");
  check(doc.members()[1].value.isString() && doc.members()[1].value.str() == utcStamp(now), "written is not the time");
  std::chrono::system_clock::time_point at;
  check(!parseStamp(doc.members()[1].value.str(), at), "written is no timestamp");

  answers back = readInstallerAnswers(text);
  // Ids and answers that are not UTF-8 are written with U+FFFD in their place; after that they stay.
  if (utf8) check(back == all, "the answers do not read back", text);
  check(written(back, now) == text, "writing the answers is not stable", text);
}

void checkWords(std::string_view input) {
  for (const std::string& id : ids(input)) {
    check(!id.empty() && id.find(',') == std::string::npos && trimSpace(id) == id, "a bad id", id);
  }
  std::string line = oneLine(input);
  check(trimSpace(line) == line && line.find("  ") == std::string::npos, "a name with runs of white space", line);
  for (char c : line) check(c == ' ' || !isSpaceASCII(c), "a name on one line with a line break", line);
  check(oneLine(line) == line, "a name on one line changes again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::text(data, size);
  checkAnswersFile(input);
  checkWords(input);
  return 0;
}
