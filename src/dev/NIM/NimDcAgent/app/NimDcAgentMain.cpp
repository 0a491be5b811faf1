// NimDcAgent: the domain-controller agent, as a service (-scm) or in the console (-c).
#include <cstring>
#include <iostream>

#include "dev/NIM/NimDcAgent/app/OxNimDcAgentApp.h"

namespace {
OxNimDcAgentApp theApplication;
}

int main(int argc, char** argv) {
  if (!OxApplication::Exists()) {
    std::cerr << "You must create an Application singleton" << std::endl;
    return 1;
  }
  auto* app = static_cast<OxNimDcAgentApp*>(OxApplication::Itself());
  if (const uint32_t r = app->Init(argc, argv); r != 0) return static_cast<int>(r);
  // A password on the command line is kept by Init; blank it in the process's own
  // argument list so that it does not stay readable in the process list.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-pass") == 0 && std::strcmp(argv[i + 1], "-") != 0) {
      std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
    }
  }
  return static_cast<int>(app->StartConsole());
}
