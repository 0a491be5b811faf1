#pragma once
// Files and paths. All functions are thread-safe; an OxFile object is used by one
// thread at a time.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class OxPath {
 public:
  OxPath() = default;
  OxPath(std::string p) : path_(std::move(p)) {}  // NOLINT: implicit by design
  OxPath(const char* p) : path_(p) {}             // NOLINT
  const std::string& ToString() const { return path_; }
  OxPath operator/(const std::string& name) const;
  std::string GetFileName() const;   // after the last '/'
  std::string GetDirectory() const;  // before the last '/', or "." when none
  bool IsAbsolute() const { return !path_.empty() && path_[0] == '/'; }

 private:
  std::string path_;
};

class OxFile {
 public:
  OxFile() = default;
  ~OxFile() { Close(); }
  OxFile(const OxFile&) = delete;
  OxFile& operator=(const OxFile&) = delete;
  // `mode` as for fopen ("rb", "wb", "ab", ...). False when it cannot be opened.
  bool Open(const OxPath& path, const char* mode);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }
  FILE* Get() const { return file_; }
  // Reads one line without its end ("\n" or "\r\n"); false at end of file. A line
  // longer than `maxBytes` is cut there and `truncated` set; the rest of that line is
  // skipped.
  bool ReadLine(std::string& line, size_t maxBytes = 1 << 20, bool* truncated = nullptr);

 private:
  FILE* file_ = nullptr;
};

namespace OxFileSystem {
bool Exists(const OxPath& p);
// rename(2): atomic replace of the target.
bool Move(const OxPath& from, const OxPath& to);
// True when the file is gone afterwards (also when it never existed).
bool RemoveIfExists(const OxPath& p);
// The same, and a removal is made durable by syncing the directory.
bool RemoveDurably(const OxPath& p);
// Directory syncs made so far by this process's durable replaces and removals (for
// tests and diagnostics).
uint64_t GetDirectorySyncCount();
bool Chdir(const OxPath& p);
std::string GetCwd();
// Whole file; false when it cannot be read or is larger than `maxBytes`.
bool ReadFile(const OxPath& p, std::string& out, size_t maxBytes = 64u << 20);
// Durable replace: writes `data` to "<target>.tmp" (or `tempPath` when given), flushes
// it to disk, renames it over `target` and syncs the directory. On failure the
// previous target is untouched and the temporary file removed. The temporary file,
// and so the target, has no permission bit beyond `mode` (also when it existed
// before); the umask applies as usual.
bool WriteFileAtomically(const OxPath& target, const std::string& data, const OxPath& tempPath = {},
                         unsigned mode = 0644);
// The same for a temporary file the caller has already written and closed.
bool CommitFileAtomically(const OxPath& tempPath, const OxPath& target);
}  // namespace OxFileSystem
