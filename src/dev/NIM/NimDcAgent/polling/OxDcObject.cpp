/*
 * Prints one record for diagnostics, passing both names through Safe and closing with an empty
 * line; below level 1 it prints nothing.
 */
#include "dev/NIM/NimDcAgent/polling/OxDcObject.h"

#include "dev/NIM/NimDcAgent/polling/OxPollingText.h"

void OxDcObject::PrintSelf(std::ostream& out, int level) {
  if (level < 1) return;
  out << "Domain Controller: " << OxPollingText::Safe(controller_) << "\n"
      << "Domain: " << OxPollingText::Safe(domain_) << "\n"
      << "Enabled: " << (enabled_ ? "true\n" : "false\n")
      << "Auto-Discovered: " << (autoDiscovered_ ? "true\n\n" : "false\n\n");
}
