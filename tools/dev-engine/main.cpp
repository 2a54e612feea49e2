// tovra-dev-engine: a stand-in for tovra's engine service (see dev_engine.h).
#include "dev-engine/dev_engine.h"

int main(int argc, char** argv) { return tovra::dev::runProgram(argc, argv); }
