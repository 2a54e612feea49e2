// macOS asks through AppleScript's "display dialog", run by /usr/bin/osascript.
#include "consent/dialog.h"

namespace tovra {

consentAnswer showConsentDialog(std::string_view title, std::string_view text) {
  return osascriptDialog("/usr/bin/osascript", title, text);
}

}  // namespace tovra
