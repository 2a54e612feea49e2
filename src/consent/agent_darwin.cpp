// macOS reads the process chain with /bin/ps and publishers with /usr/bin/codesign.
#include "consent/agent.h"
#include "consent/agent_programs.h"

namespace tovra {

Error processInfo(int pid, int& parent, std::string& program) { return psProcessInfo("/bin/ps", pid, parent, program); }

Error processArgs(int pid, std::vector<std::string>& words) { return psProcessArgs("/bin/ps", pid, words); }

std::string publisherOf(std::string_view path) { return codesignPublisher("/usr/bin/codesign", path); }

}  // namespace tovra
