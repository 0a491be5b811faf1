#include "platform/comm/OxCommDiagnosticsHooks.h"

#include <mutex>

namespace OxCommDiagnostics {
namespace {
std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
StartHook& Starter() {
  static StartHook h;
  return h;
}
StopHook& Stopper() {
  static StopHook h;
  return h;
}
}  // namespace

void SetHooks(StartHook start, StopHook stop) {
  std::lock_guard<std::mutex> lock(HookMutex());
  Starter() = std::move(start);
  Stopper() = std::move(stop);
}

// The hook runs outside the lock so that it may itself call SetHooks.
void Start(uint16_t port) {
  StartHook hook;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    hook = Starter();
  }
  if (hook) hook(port);
}

void Stop() {
  StopHook hook;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    hook = Stopper();
  }
  if (hook) hook();
}
}  // namespace OxCommDiagnostics
