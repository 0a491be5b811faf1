/*
 * Wraps POSIX file calls for tests, with scope types whose destructors undo what their
 * constructors did.
 */
#include "platform/testing/OxTestFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

OxTempDir::OxTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the random suffix over the six X characters in place, so it needs a mutable
  // buffer.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory " + pattern);
  path_ = pattern;
}

OxTempDir::~OxTempDir() {
  // The overload with an error code reports failure without throwing a filesystem error from the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

int OxFileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

OxUmaskScope::OxUmaskScope(unsigned mask) : previous_(::umask(static_cast<mode_t>(mask))) {}

OxUmaskScope::~OxUmaskScope() { ::umask(static_cast<mode_t>(previous_)); }

bool OxMakeFifo(const std::string& path, unsigned mode) { return ::mkfifo(path.c_str(), static_cast<mode_t>(mode)) == 0; }

// Without O_NONBLOCK this open would itself wait for a writer.
OxFifoReader::OxFifoReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}

OxFifoReader::~OxFifoReader() {
  if (fd_ >= 0) ::close(fd_);
}
