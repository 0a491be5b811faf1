#pragma once
// The point through which the framework factories reach the diagnostics registry,
// which lives above this layer. The diagnostics module installs its start and stop
// functions once at start-up; until then StartDiagnostics and StopDiagnostics do
// nothing. Thread-safe: installing and calling may happen on any thread.
#include <cstdint>
#include <functional>

namespace OxCommDiagnostics {
using StartHook = std::function<void(uint16_t port)>;
using StopHook = std::function<void()>;
// Installs (or, with empty functions, removes) the hooks.
void SetHooks(StartHook start, StopHook stop);
// Called by OxCommFrameworkFactory::StartDiagnostics / StopDiagnostics.
void Start(uint16_t port);
void Stop();
}  // namespace OxCommDiagnostics
