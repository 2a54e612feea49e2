// libFuzzer target: the engine service's answer to a tool call. An answer that decodes writes
// back to JSON that decodes to the same answer (raw members compared compacted); once the list
// of written files is appended the way the router appends it, the text names every file.
#include <cstdint>
#include <string>

#include "base/text.h"
#include "engine/route.h"
#include "fuzz_check.h"
#include "json/json.h"

namespace {

using namespace tovra;

std::string flat(const std::string& raw) {
  if (raw.empty()) return raw;
  std::string out;
  if (json::compact(raw, out)) tovra::fuzz::fail("a raw member does not compact:", raw);
  return out;
}

json::Value answerValue(const toolAnswer& a) {
  json::Value v = json::Value::object();
  v.set("text", a.Text);
  json::Value files = json::Value::array();
  for (const auto& f : a.Files) files.push(f);
  v.set("files", std::move(files));
  if (!a.Figures.empty()) v.set("figures", json::Value::raw(a.Figures));
  v.set("image", a.Image);
  if (!a.View.empty()) v.set("view", json::Value::raw(a.View));
  if (a.Job) {
    json::Value job = json::Value::object();
    if (!a.Job->ID.empty()) job.set("id", json::Value::raw(a.Job->ID));
    job.set("state", a.Job->State);
    v.set("job", std::move(job));
  }
  return v;
}

// The answer as compared: its texts, and its raw members compacted.
std::vector<std::string> summary(const toolAnswer& a) {
  std::vector<std::string> out = {a.Text, a.Image, flat(a.Figures), flat(a.View), a.Job ? "job" : "no job"};
  out.insert(out.end(), a.Files.begin(), a.Files.end());
  if (a.Job) {
    out.push_back(flat(a.Job->ID));
    out.push_back(a.Job->State);
  }
  return out;
}

bool allUTF8(const toolAnswer& a) {
  bool ok = fuzz::validUTF8(a.Text) && fuzz::validUTF8(a.Image) && (!a.Job || fuzz::validUTF8(a.Job->State));
  for (const auto& f : a.Files) ok = ok && fuzz::validUTF8(f);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::check;
  toolAnswer answer;
  const std::string_view input = fuzz::text(data, size);
  // Text known to be JSON reads as it reads when it is checked.
  if (json::valid(input)) {
    toolAnswer checked, unchecked;
    Error a = decodeToolAnswer(input, checked, true), b = decodeToolAnswer(input, unchecked);
    check(a.text() == b.text() && summary(checked) == summary(unchecked), "a checked answer reads otherwise", input);
  }
  // Read for the answer line, a text whose literal is as the writer would write it is left as it
  // stands: everything else reads alike, and the line is the same as with the text decoded.
  {
    toolAnswer kept;
    std::string_view literal;
    Error a = decodeToolAnswer(input, answer), b = decodeToolAnswer(input, kept, false, &literal);
    check(a.text() == b.text(), "reading for the answer line fails otherwise", input);
    if (!literal.empty()) {
      check(!a && kept.Text.empty(), "a literal kept with its text", input);
      check(json::quoteString(answer.Text) == literal, "a literal kept is not what the writer writes", input);
      kept.Text = answer.Text;
    }
    check(summary(kept) == summary(answer), "reading for the answer line reads otherwise", input);
  }
  if (decodeToolAnswer(input, answer)) return 0;

  std::string written;
  check(!json::encode(answerValue(answer), written), "a decoded answer does not encode");
  toolAnswer again;
  check(!decodeToolAnswer(written, again), "a written answer does not decode", written);
  // Strings that are not UTF-8 are written with U+FFFD in their place; after that they stay.
  if (allUTF8(answer)) check(summary(again) == summary(answer), "writing and reading changed the answer", written);
  std::string twice;
  check(!json::encode(answerValue(again), twice) && twice == written, "writing is not stable", written);

  // Only figures that are empty, null, [] or {} count as none.
  const std::string figures = flat(answer.Figures);
  if (!json::hasContent(answer.Figures)) {
    check(figures.empty() || figures == "null" || figures == "[]" || figures == "{}", "figures count as none",
          answer.Figures);
  }

  check(mentionsAll(answer.Text, {}), "an empty list is not mentioned");
  std::string text = answer.Text;
  if (!mentionsAll(text, answer.Files)) text += "\n\nWritten: " + joinWords(answer.Files, ", ");
  check(mentionsAll(text, answer.Files), "the text with the list of files does not name them all");
  return 0;
}
