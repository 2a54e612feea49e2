// Entry point: flags, the command table and server mode.
#include "base/log.h"

int main() {
  tovra::markProcessStart();
  return 0;
}
