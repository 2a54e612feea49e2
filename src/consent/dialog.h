// The consent dialogs on the user's screen: a question with the buttons "Don't Allow" (the
// default) and "Allow", shown by macOS's osascript or by zenity or kdialog on Linux desktops.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra {

// The outcome of one dialog; logs print it as its number.
enum consentAnswer : int {
  answerNone = 0,   // no dialog could be shown
  answerAllow = 1,  // the user pressed "Allow"
  answerDeny = 2,   // the user pressed "Don't Allow", or cancelled or closed the dialog
};

// Shows one dialog and waits, without a time limit, for its answer.
using dialogFunc = std::function<consentAnswer(std::string_view title, std::string_view text)>;

// Closes every dialog program that is showing now, and keeps any from opening from now on: they
// give no answer. For the router's end, so that no question outlives it on the user's screen.
void closeDialogs();

// This system's dialog. macOS: osascript. Linux: zenity, else kdialog, when one is on the search
// path and a display (DISPLAY or WAYLAND_DISPLAY) is set; otherwise no dialog.
consentAnswer showConsentDialog(std::string_view title, std::string_view text);

// AppleScript: a text in double quotes, backslashes doubled and double quotes escaped.
std::string appleScriptQuote(std::string_view text);
// The script that shows the dialog with the caution icon.
std::string consentDialogScript(std::string_view title, std::string_view text);
// Runs `osascript -e SCRIPT`: "button returned:Allow" is Allow, another answer or error -128
// (the dialog cancelled) Don't Allow, anything else no answer.
consentAnswer osascriptDialog(const std::string& osascript, std::string_view title, std::string_view text);

// zenity's arguments: a question whose text is plain text (never markup), "Don't Allow" focused.
std::vector<std::string> zenityArgs(std::string_view title, std::string_view text);
// Exit 0 is Allow; 1 Don't Allow (button, Escape or closing the window) unless the program could
// not open the display; anything else no answer.
consentAnswer zenityDialog(const std::string& zenity, std::string_view title, std::string_view text);

// kdialog's arguments: a warning question; the text is escaped and given as rich text, so that
// it shows as typed and can never be read as an option.
std::vector<std::string> kdialogArgs(std::string_view title, std::string_view text);
// Exit 0 (the first button, "Don't Allow") and 2 (cancelled) are Don't Allow, 1 ("Allow") is
// Allow, anything else no answer.
consentAnswer kdialogDialog(const std::string& kdialog, std::string_view title, std::string_view text);

}  // namespace tovra
