// Orvane desktop: takes no arguments and reads no options of its own.
#include "common/fd_limit.h"
#include "shell/program.h"

int main() {
  orvane::raiseFileLimit();
  return orvane::shell::runProgram();
}
