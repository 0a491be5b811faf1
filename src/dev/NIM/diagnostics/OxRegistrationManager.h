#pragma once
// The process-wide registry of published traces and self-descriptions.
//
// One registry per process, created on first use of Instance and kept in the
// application's diagnostics pointer, so every module loaded into the process shares
// it. Objects register under a name; the diagnostic port (UDP) reads them by name.
//
//   OxRegistrationManager::Instance()->RegisterPrintSelf("NIM User Map", this);
//   ...
//   OxRegistrationManager::Instance()->UnregisterPrintSelf("NIM User Map");
//
// Registration returns false when the name is taken (nothing is replaced).
// Unregistration waits until a diagnostic request that is using the object has
// finished, so the caller may delete the object as soon as it returns. Do not
// unregister while holding a lock that the object's PrintSelf takes.
//
// Thread-safe: any thread may register, unregister and look up.
#include <cstdint>
#include <string>

class OxLineTrace;
class OxDecode;
class OxPrintSelf;

class OxRegistrationManager {
 public:
  virtual ~OxRegistrationManager() = default;

  // False when there is no controller, the name is empty, neither a trace nor a
  // decoder is given, or the name is taken. Neither pointer is owned; both must stay
  // valid until UnregisterTrace returns.
  virtual bool RegisterTrace(const std::string& name, OxLineTrace* trace, OxDecode* decoder) = 0;
  // Removes the tracer of that name; false when there is none.
  virtual bool UnregisterTrace(const std::string& name) = 0;
  // When the trace exists, is not streaming and is running: stops it and writes its
  // raw records to `filePath` (a path chosen by the program, not by a request).
  virtual void DumpTrace(const std::string& name, const std::string& filePath) = 0;
  // The registered trace of that name, or null.
  virtual OxLineTrace* GetTrace(const std::string& name) = 0;
  virtual bool ReservedOne() { return true; }
  virtual bool ReservedTwo() { return true; }
  // False when the name is empty, the object null, or the name taken. The object is
  // not owned and must stay valid until UnregisterPrintSelf returns.
  virtual bool RegisterPrintSelf(const std::string& name, OxPrintSelf* object) = 0;
  virtual bool UnregisterPrintSelf(const std::string& name) = 0;

  // The registry, created when needed. A non-zero port, the first time one is given,
  // opens the diagnostic port (the controller thread starts); every other caller
  // passes 0.
  static OxRegistrationManager* Instance(uint16_t port = 0);
};
