// oxdiag: reads a running agent's or service's traces and self-descriptions over its
// diagnostic port. See OxDiagUsage for the options and subcommands.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/oxdiag/OxDiagTool.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    return OxDiagMain(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "oxdiag: " << e.what() << "\n";
    return kOxDiagNoAnswer;
  }
}
