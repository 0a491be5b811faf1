/*
 * Holds the process-wide application and diagnostics pointers in atomics, readable from any thread
 * without a lock, and fills each object's argument list in Init.
 */
#include "platform/foundation/OxApplication.h"

#include <unistd.h>

#include <climits>

namespace {
std::atomic<OxApplication*> g_application{nullptr};
std::atomic<void*> g_diagnostics{nullptr};
}  // namespace

OxApplication::OxApplication(std::string name) : name_(std::move(name)) {
  OxApplication* expected = nullptr;
  // Only succeeds while the slot is empty, so a second object does not displace the first.
  g_application.compare_exchange_strong(expected, this);
}

OxApplication::~OxApplication() {
  OxApplication* expected = this;
  // Empties the slot only if this object holds it.
  g_application.compare_exchange_strong(expected, nullptr);
}

OxApplication* OxApplication::Itself() { return g_application.load(); }

bool OxApplication::Exists() { return g_application.load() != nullptr; }

uint32_t OxApplication::Init(int argc, const char* const* argv) {
  // Cleared before the check, so a rejected call leaves no older arguments behind.
  args_.clear();
  if (argc < 0 || (argc > 0 && argv == nullptr)) return kBadArguments;
  for (int i = 0; i < argc && argv[i]; ++i) args_.emplace_back(argv[i]);
  return 0;
}

std::string OxApplication::GetProgramDirectory() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  // readlink writes no terminating zero, hence the explicit length. "/opt/x" yields "/opt" and
  // "/x" yields "/".
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

int OxApplication::GetProcessId() { return static_cast<int>(::getpid()); }

void* OxApplication::GetDiagnosticsPointer() { return g_diagnostics.load(); }

void OxApplication::SetDiagnosticsPointer(void* p) { g_diagnostics.store(p); }
