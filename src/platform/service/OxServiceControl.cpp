/*
 * Chooses the process-wide service control: a replacement when one is set, otherwise a
 * systemd-backed object built on the first call that needs it.
 */
#include "platform/service/OxServiceControl.h"

#include <atomic>

#include "platform/foundation/OxThread.h"
#include "platform/service/OxSystemdControl.h"

namespace {
std::atomic<OxServiceControl*> gInstance{nullptr};
}

OxServiceControl& OxServiceControl::Instance() {
  if (OxServiceControl* c = gInstance.load()) return *c;
  static OxSystemdControl systemd;
  return systemd;
}

void OxServiceControl::SetInstance(OxServiceControl* control) { gInstance = control; }

void OxServiceControl::PollPause() { OxThread::Sleep(1000); }
