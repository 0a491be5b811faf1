#pragma once
// The self-description interface of every object the diagnostic port can dump.
// Levels: 1 general, 2 errors, 3 details. PrintSelf may be called from any thread;
// implementations take their own locks.
#include <ostream>

class OxPrintSelf {
 public:
  virtual ~OxPrintSelf() = default;
  virtual void PrintSelf(std::ostream& out, int level) = 0;
};
