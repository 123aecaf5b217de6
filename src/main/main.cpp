#include <cstdio>
#include <cstdlib>

#include "main/startup.h"

int main(int argc, char** argv) {
  int status = app::main(argc, argv);
  // Running jobs and the runtime's threads end with the process; nothing is left to unwind.
  std::fflush(nullptr);
  std::_Exit(status);
}
