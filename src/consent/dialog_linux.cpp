// Linux desktops show the question with zenity, else kdialog; without a display or either
// program nobody can be asked.
#include <cstdlib>

#include "consent/dialog.h"
#include "os/programs.h"

namespace tovra {

namespace {

bool displaySet() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

consentAnswer showConsentDialog(std::string_view title, std::string_view text) {
  if (!displaySet()) return answerNone;
  std::string program;
  if (!lookPath("zenity", program)) return zenityDialog(program, title, text);
  if (!lookPath("kdialog", program)) return kdialogDialog(program, title, text);
  return answerNone;
}

}  // namespace tovra
