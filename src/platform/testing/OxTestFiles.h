#pragma once
// File helpers for tests (ox_test_support): a temporary directory per test, file mode
// bits, the process's file-creation mask, and named pipes. Any thread; the umask is
// process-wide, so an OxUmaskScope belongs to a test that runs alone in its process.
#include <string>

// A fresh directory under the system's temporary folder, named `prefix` and a random
// suffix, removed with everything in it by the destructor. Throws std::runtime_error
// when none can be made.
class OxTempDir {
 public:
  explicit OxTempDir(const std::string& prefix = "oxtest");
  ~OxTempDir();
  OxTempDir(const OxTempDir&) = delete;
  OxTempDir& operator=(const OxTempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The permission bits (07777) of `path`, a link followed; -1 when it does not exist.
int OxFileMode(const std::string& path);

// Sets the file-creation mask to `mask` and restores the previous one at its end.
class OxUmaskScope {
 public:
  explicit OxUmaskScope(unsigned mask);
  ~OxUmaskScope();
  OxUmaskScope(const OxUmaskScope&) = delete;
  OxUmaskScope& operator=(const OxUmaskScope&) = delete;

 private:
  unsigned previous_;
};

// Makes a named pipe (FIFO) at `path`. False when it cannot.
bool OxMakeFifo(const std::string& path, unsigned mode = 0600);

// Holds a named pipe open for reading, without waiting for a writer: a writer blocked
// in opening it goes on. Closed by the destructor.
class OxFifoReader {
 public:
  explicit OxFifoReader(const std::string& path);
  ~OxFifoReader();
  OxFifoReader(const OxFifoReader&) = delete;
  OxFifoReader& operator=(const OxFifoReader&) = delete;
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_;
};
