/*
 * Implements path joining and splitting, line reading over a C file handle, and file operations
 * that report failure as false. The durable operations share one pattern: file data is synced
 * before a rename puts it under its final name, then the directory is synced so that the name
 * change itself lasts. SyncDirectoryOf does that last step for replaces and removals alike and
 * keeps a process-wide count.
 */
#include "platform/foundation/OxFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

// ---- OxPath

OxPath OxPath::operator/(const std::string& name) const {
  // Joining to an empty path keeps the name relative instead of putting it under the root.
  if (path_.empty()) return OxPath(name);
  if (path_.back() == '/') return OxPath(path_ + name);
  return OxPath(path_ + "/" + name);
}

std::string OxPath::GetFileName() const {
  size_t slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

// The result can be opened as a directory, which SyncDirectoryOf relies on: "a/b" gives "a", "/a"
// gives "/" and plain "a" gives ".".
std::string OxPath::GetDirectory() const {
  size_t slash = path_.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path_.substr(0, slash);
}

// ---- OxFile

bool OxFile::Open(const OxPath& path, const char* mode) {
  Close();
  file_ = std::fopen(path.ToString().c_str(), mode);
  return file_ != nullptr;
}

void OxFile::Close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

bool OxFile::ReadLine(std::string& line, size_t maxBytes, bool* truncated) {
  line.clear();
  if (truncated) *truncated = false;
  if (!file_) return false;
  int c;
  bool any = false;
  while ((c = std::fgetc(file_)) != EOF) {
    // Set for a line end too, so an empty line returns true, as does a last line without a line
    // end.
    any = true;
    if (c == '\n') break;
    // Bytes past the limit are still consumed, so the next call starts on a new line. With a limit
    // of 3, "abcde" yields "abc" and sets the flag.
    if (line.size() < maxBytes) {
      line.push_back(static_cast<char>(c));
    } else if (truncated) {
      *truncated = true;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

// ---- OxFileSystem

namespace OxFileSystem {

bool Exists(const OxPath& p) {
  struct stat st;
  return ::stat(p.ToString().c_str(), &st) == 0;
}

// rename cannot cross file systems, so a temporary file must be on the same one as its target.
bool Move(const OxPath& from, const OxPath& to) { return std::rename(from.ToString().c_str(), to.ToString().c_str()) == 0; }

bool RemoveIfExists(const OxPath& p) { return ::unlink(p.ToString().c_str()) == 0 || errno == ENOENT; }

bool Chdir(const OxPath& p) { return ::chdir(p.ToString().c_str()) == 0; }

std::string GetCwd() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string(".");
}

bool ReadFile(const OxPath& p, std::string& out, size_t maxBytes) {
  out.clear();
  OxFile f;
  if (!f.Open(p, "rb")) return false;
  char buffer[16384];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f.Get())) > 0) {
    // On this return `out` keeps the chunks read so far; callers must not use it after a false
    // result.
    if (out.size() + n > maxBytes) return false;
    out.append(buffer, n);
  }
  // fread returns 0 both at the end and on an error, and only ferror tells them apart.
  return !std::ferror(f.Get());
}

namespace {

std::atomic<uint64_t> g_directorySyncs{0};

bool SyncDirectoryOf(const OxPath& p) {
  // Counted before the open, so an attempt that fails is included.
  ++g_directorySyncs;
  int fd = ::open(p.GetDirectory().c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Opens the file anew because the caller has already closed it; fsync covers the file's data
// whichever descriptor wrote it.
bool SyncFile(const OxPath& p) {
  int fd = ::open(p.ToString().c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool CommitFileAtomically(const OxPath& tempPath, const OxPath& target) {
  // Syncing comes first: after a crash, a rename done earlier could leave the target's name on
  // incomplete data.
  if (!SyncFile(tempPath) || !Move(tempPath, target)) {
    RemoveIfExists(tempPath);
    return false;
  }
  return SyncDirectoryOf(target);
}

bool RemoveDurably(const OxPath& p) {
  // A file that was already absent counts as success and needs no directory sync.
  if (::unlink(p.ToString().c_str()) != 0) return errno == ENOENT;
  return SyncDirectoryOf(p);
}

uint64_t GetDirectorySyncCount() { return g_directorySyncs.load(); }

bool WriteFileAtomically(const OxPath& target, const std::string& data, const OxPath& tempPath, unsigned mode) {
  // The default name lies in the target's own directory, which normally keeps the rename within
  // one file system.
  OxPath temp = tempPath.ToString().empty() ? OxPath(target.ToString() + ".tmp") : tempPath;
  int fd = ::open(temp.ToString().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return false;
  // A temporary file left by an earlier run keeps its old bits: take away those that
  // `mode` does not grant (never adding any, so the umask still applies).
  struct stat st {};
  // Done before any data is written. With mode 0600 an old 0666 file becomes 0600; with mode 0644
  // an old 0600 file stays 0600.
  if (::fstat(fd, &st) != 0 || ::fchmod(fd, st.st_mode & 07777 & static_cast<mode_t>(mode)) != 0) {
    ::close(fd);
    RemoveIfExists(temp);
    return false;
  }
  const char* p = data.data();
  size_t left = data.size();
  bool ok = true;
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // write may take only part of the data, so the loop continues from the first byte not yet
    // written.
    p += w;
    left -= static_cast<size_t>(w);
  }
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the condition so that it runs even after a failed write or sync, and its
  // own error counts as well.
  ok = (::close(fd) == 0) && ok;
  if (!ok || !Move(temp, target)) {
    RemoveIfExists(temp);
    return false;
  }
  return SyncDirectoryOf(target);
}

}  // namespace OxFileSystem
