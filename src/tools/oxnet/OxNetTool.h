#pragma once
// oxnet: makes one call of the Windows network layer and prints its result code and the
// records as the agent receives them. Exit codes: 0 result 0, 1 any other result (or no
// back-end), 2 bad usage.
#include <ostream>
#include <string>
#include <vector>

inline constexpr int kOxNetOk = 0;
inline constexpr int kOxNetError = 1;
inline constexpr int kOxNetUsage = 2;

// args without the program name. Without "--network FILE" the back-end is the one
// "lumo.ini" (section Network) in the working directory names.
int OxNetMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
