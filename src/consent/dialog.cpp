#include "consent/dialog.h"

#include "os/process.h"
#include "run/collect.h"

namespace tovra {

namespace {

// Ends every dialog program at once: the router's end.
cancelPair& closing() {
  static cancelPair* pair = new cancelPair(makeCancel());  // never destroyed: dialogs may outlive main
  return *pair;
}

collected runDialog(const std::string& program, std::vector<std::string> args) {
  processSetup setup;
  setup.program = program;
  setup.args = std::move(args);
  setup.stderrMode = streamMode::pipe;
  if (Error closed = closing().token.err()) {
    collected none;
    none.err = none.status.waitErr = closed;
    return none;
  }
  // No time limit: the user answers when they answer, or the router ends first.
  return runCollect(std::move(setup), std::nullopt, closing().token);
}

bool ranAndExited(const collected& got) { return !got.status.waitErr && got.status.code >= 0; }

}  // namespace

void closeDialogs() { closing().cancel(); }

std::string appleScriptQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string consentDialogScript(std::string_view title, std::string_view text) {
  return "display dialog " + appleScriptQuote(text) +
         " buttons {\"Don't Allow\", \"Allow\"} default button \"Don't Allow\"" + " with title " +
         appleScriptQuote(title) + " with icon caution";
}

consentAnswer osascriptDialog(const std::string& osascript, std::string_view title, std::string_view text) {
  collected got = runDialog(osascript, {"-e", consentDialogScript(title, text)});
  if (!got.err) {
    return got.stdoutText.find("button returned:Allow") != std::string::npos ? answerAllow : answerDeny;
  }
  // -128 is AppleScript's error number for a cancelled dialog.
  if (ranAndExited(got) && got.status.code != 0 && got.stderrText.find("-128") != std::string::npos) return answerDeny;
  return answerNone;
}

std::vector<std::string> zenityArgs(std::string_view title, std::string_view text) {
  // "--name=value" keeps a value that begins with "-" from being read as an option.
  return {
      "--question",
      "--no-markup",
      "--title=" + std::string(title),
      "--text=" + std::string(text),
      "--ok-label=Allow",
      "--cancel-label=Don't Allow",
      "--default-cancel",
  };
}

consentAnswer zenityDialog(const std::string& zenity, std::string_view title, std::string_view text) {
  collected got = runDialog(zenity, zenityArgs(title, text));
  if (!ranAndExited(got)) return answerNone;
  if (got.status.code == 0) return answerAllow;
  // zenity also ends with 1 when its toolkit cannot reach the display: then nobody was asked.
  if (got.status.code == 1 && got.stderrText.find("cannot open display") == std::string::npos) return answerDeny;
  return answerNone;
}

std::vector<std::string> kdialogArgs(std::string_view title, std::string_view text) {
  // kdialog reads "\\" and "\n" in its text as escapes and shows tags as rich text, so the text
  // goes as rich text with every special character written as an entity.
  std::string rich = "<qt>";
  for (char c : text) {
    switch (c) {
      case '&': rich += "&amp;"; break;
      case '<': rich += "&lt;"; break;
      case '>': rich += "&gt;"; break;
      case '"': rich += "&quot;"; break;
      case '\\': rich += "&#92;"; break;
      case '\n': rich += "<br>"; break;
      default: rich += c;
    }
  }
  rich += "</qt>";
  // kdialog cannot make the second button the default one. So "Don't Allow" is the first
  // button ("yes", the default), "Allow" the second, and the third (cancel, also taken by
  // Escape and by closing the window) refuses as well.
  return {"--title", std::string(title), "--warningyesnocancel", rich, "--yes-label", "Don't Allow", "--no-label", "Allow"};
}

consentAnswer kdialogDialog(const std::string& kdialog, std::string_view title, std::string_view text) {
  collected got = runDialog(kdialog, kdialogArgs(title, text));
  if (!ranAndExited(got)) return answerNone;
  switch (got.status.code) {
    case 0: return answerDeny;   // "Don't Allow"
    case 1: return answerAllow;  // "Allow"
    case 2: return answerDeny;   // cancelled
    default: return answerNone;
  }
}

}  // namespace tovra
