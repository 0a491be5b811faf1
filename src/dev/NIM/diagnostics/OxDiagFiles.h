#pragma once
// Files the diagnostic port writes and reads, all inside one diagnostics directory:
// the paths requests name and the port's own dump and streaming files alike.
//
// A path is relative to the directory and opened as OxConfinedFile opens it: refused
// when it is empty, absolute, has a "." or ".." component, passes through or ends at
// a link, or names anything but a regular file; never blocking on a pipe or device;
// created readable by the owner only. Thread-safe (no shared state); an OxDiagFileOut
// is used by one thread at a time.
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "platform/foundation/OxConfinedFile.h"

namespace OxDiagFiles {
// Replaces (or creates) the file `path` inside `directory` with `data`.
bool WriteInside(const std::string& directory, const std::string& path, std::string_view data);
// Reads the file `path` inside `directory`; false when refused, missing or larger
// than `maxBytes`.
bool ReadInside(const std::string& directory, const std::string& path, std::string& out, size_t maxBytes);
// A file name made from a registered name: a "/" in it becomes "_", so the name
// stays one file in the directory.
std::string FileNameFor(const std::string& name, const std::string& suffix);
}  // namespace OxDiagFiles

// An output stream into a file inside the diagnostics directory. A failed open or
// write sets the stream's badbit (and later output is dropped).
class OxDiagFileOut : public std::ostream {
 public:
  OxDiagFileOut(const std::string& directory, const std::string& path, OxConfinedFile::Mode mode);
  ~OxDiagFileOut() override;
  OxDiagFileOut(const OxDiagFileOut&) = delete;
  OxDiagFileOut& operator=(const OxDiagFileOut&) = delete;
  bool IsOpen() const { return file_.IsOpen(); }
  // Writes what is buffered and closes; false when any write failed.
  bool Finish();

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(OxConfinedFile& file);
    bool Drain();

   protected:
    int_type overflow(int_type c) override;
    int sync() override;

   private:
    OxConfinedFile& file_;
    char data_[65536];
  };
  OxConfinedFile file_;
  Buffer buffer_;
};

// `directory` + "/" + `file` (just `file` for an empty directory).
std::string OxDiagJoinPath(const std::string& directory, const std::string& file);
