#include <cstdio>
#include <cstdlib>

#include "main/startup.h"

int main() {
  int status = app::main();
  // Running jobs and the runtime's threads end with the process; nothing is left to unwind.
  std::fflush(nullptr);
  std::_Exit(status);
}
