#pragma once
// A file held under an advisory byte-range lock, for read-modify-write of small files
// shared between processes (and threads: the lock belongs to the open file, not to
// the process).
//
// TryLock opens the path and takes the lock on [0, length) without waiting: a shared
// lock for kRead, an exclusive one otherwise. When the lock is taken it checks that the
// path still names the file it opened; a file that was replaced meanwhile (a writer
// renamed a new version over it) is reopened, so a holder always sees the current
// file. Close (also the destructor) releases the lock and closes the file.
//
// One thread at a time per object.
#include <cstdint>
#include <string>

#include "platform/foundation/OxFile.h"

class OxLockedFile {
 public:
  enum class Mode {
    kRead,             // existing file, read-only, shared lock
    kReadWrite,        // existing file, read and write, exclusive lock
    kReadWriteCreate,  // created (owner read and write) when missing, exclusive lock
  };
  enum class Result { kLocked, kBusy, kFailed };

  OxLockedFile() = default;
  ~OxLockedFile() { Close(); }
  OxLockedFile(const OxLockedFile&) = delete;
  OxLockedFile& operator=(const OxLockedFile&) = delete;

  // kBusy: another holder has a conflicting lock. kFailed: the file cannot be opened.
  Result TryLock(const OxPath& path, Mode mode, uint64_t length);
  // The whole content from the start; false on a read error or when it is longer
  // than `maxBytes`.
  bool ReadAll(std::string& out, size_t maxBytes);
  // Replaces the whole content and flushes it to disk (not kRead).
  bool WriteAllAndSync(const std::string& data);
  void Close();
  bool IsLocked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
