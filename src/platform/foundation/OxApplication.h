#pragma once
// The application singleton: one per process, created by main with Init.
// Thread-safe after Init.
#include <atomic>
#include <string>
#include <vector>

class OxApplication {
 public:
  explicit OxApplication(std::string name);
  virtual ~OxApplication();
  OxApplication(const OxApplication&) = delete;
  OxApplication& operator=(const OxApplication&) = delete;

  static OxApplication* Itself();
  static bool Exists();
  // Stores the command line (argv[0] included).
  virtual void Init(int argc, const char* const* argv);
  const std::vector<std::string>& GetArgs() const { return args_; }
  virtual std::string GetApplicationName() const { return name_; }
  // Directory of the program file (from /proc/self/exe), or "." when unknown.
  static std::string GetProgramDirectory();
  // The process-wide diagnostics registry pointer, shared by every module loaded into
  // the process (set once by the diagnostics registry on first use).
  static void* GetDiagnosticsPointer();
  static void SetDiagnosticsPointer(void* p);

 private:
  std::string name_;
  std::vector<std::string> args_;
};
