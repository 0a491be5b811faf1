// oxnet: the operator's view of the Windows network calls. See OxNetTool.h.
#include <exception>
#include <iostream>

#include "tools/oxnet/OxNetTool.h"

int main(int argc, char** argv) {
  try {
    return OxNetMain(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "oxnet: " << e.what() << "\n";
    return kOxNetError;
  }
}
