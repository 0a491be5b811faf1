#pragma once
// Files kept inside one directory, for paths that outside parties may name or place
// things at.
//
// A relative path is walked one directory at a time from the directory's canonical
// form without following any link: it is refused when it is empty, absolute, has a
// "." or ".." component, passes through or ends at a link, or names anything but a
// regular file. Opening never blocks (a pipe or device at the name fails at once).
// Files this creates are readable and writable by the owner only.
//
// Thread-safe functions; an OxConfinedFile object is used by one thread at a time.
#include <cstddef>
#include <string>
#include <string_view>

namespace OxConfinedFiles {
// The directory's canonical form (links resolved), or empty when it is not one.
std::string CanonicalDirectory(const std::string& directory);
// True when `path` is relative, names something and has no "." or ".." component
// (empty components of doubled slashes are ignored).
bool IsAcceptablePath(const std::string& path);
}  // namespace OxConfinedFiles

class OxConfinedFile {
 public:
  enum class Mode {
    kRead,     // an existing file
    kReplace,  // created when missing, emptied when present
    kAppend,   // created when missing, written at its end
  };

  OxConfinedFile() = default;
  ~OxConfinedFile() { Close(); }
  OxConfinedFile(const OxConfinedFile&) = delete;
  OxConfinedFile& operator=(const OxConfinedFile&) = delete;

  // Opens `path` inside `directory`; false (nothing opened or created outside the
  // rules above) when refused or failed. A file already open is closed first.
  bool Open(const std::string& directory, const std::string& path, Mode mode);
  bool IsOpen() const { return fd_ >= 0; }
  // Writes all of `data`; false on failure.
  bool Write(std::string_view data);
  // Reads the rest of the file; false on failure or when it holds more than
  // `maxBytes` (`out` is then unchanged).
  bool ReadAll(std::string& out, size_t maxBytes);
  // False when closing reports a failure of earlier writes.
  bool Close();

 private:
  int fd_ = -1;
};
