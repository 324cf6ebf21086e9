// Orvane desktop: takes no arguments and reads no options of its own.
#include "shell/program.h"

int main() { return orvane::shell::runProgram(); }
