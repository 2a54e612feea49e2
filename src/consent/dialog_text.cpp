#include "consent/dialog_text.h"

#include <cstdint>

#include "base/utf8.h"

namespace tovra {

namespace {

constexpr std::string_view ellipsis = "\u2026";

// Characters that would break the line or change how the rest of it reads.
bool breaksLine(int32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string dialogLine(std::string_view text) {
  std::string out;
  bool gap = false;  // a run of control characters since the last character kept
  for (size_t i = 0; i < text.size();) {
    size_t len;
    int32_t r = utf8::decode(text, i, len);
    i += len;
    if (r >= 0 && breaksLine(r)) {
      gap = !out.empty();
      continue;
    }
    size_t before = out.size();
    if (gap) out += ' ';
    gap = false;
    utf8::append(out, r < 0 ? utf8::runeError : r);
    if (out.size() > dialogLineLimit) {
      // Cut before this character, and further back until the ellipsis fits.
      out.resize(before);
      while (out.size() + ellipsis.size() > dialogLineLimit) {
        unsigned char last;
        do {  // one whole character: its continuation bytes, then its first byte
          last = static_cast<unsigned char>(out.back());
          out.pop_back();
        } while ((last & 0xC0) == 0x80);
      }
      if (!out.empty() && out.back() == ' ') out.pop_back();
      out += ellipsis;
      break;
    }
  }
  return out;
}

agentInfo shownInDialog(const agentInfo& agent) {
  return agentInfo{dialogLine(agent.Path), dialogLine(agent.Name), dialogLine(agent.Publisher),
                   dialogLine(agent.Script), dialogLine(agent.Runtime)};
}

}  // namespace tovra
