#pragma once
// The application singleton: one per process, created by main with Init.
// Thread-safe after Init.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/OxString.h"

class OxApplication {
 public:
  explicit OxApplication(std::string name);
  virtual ~OxApplication();
  OxApplication(const OxApplication&) = delete;
  OxApplication& operator=(const OxApplication&) = delete;

  // Init's result when the command line cannot be read (argc below 0, or no argv).
  static constexpr uint32_t kBadArguments = 0x00000057;

  static OxApplication* Itself();
  static bool Exists();
  // Stores the command line (argv[0] included). 0 on success, else kBadArguments
  // with no arguments stored.
  virtual uint32_t Init(int argc, const char* const* argv);
  const std::vector<std::string>& GetArgs() const { return args_; }
  // The name given at construction (UTF-8 there), as wide text.
  virtual OxWString GetApplicationName() const { return makeWideString(name_); }
  // Directory of the program file (from /proc/self/exe), or "." when unknown.
  static std::string GetProgramDirectory();
  // This process's id (to tell apart files of processes that share a folder).
  static int GetProcessId();
  // The process-wide diagnostics registry pointer, shared by every module loaded into
  // the process (set once by the diagnostics registry on first use).
  static void* GetDiagnosticsPointer();
  static void SetDiagnosticsPointer(void* p);

 private:
  std::string name_;
  std::vector<std::string> args_;
};
