#include "dev/NIM/diagnostics/OxDiagFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace OxDiagFiles {
namespace {

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool IsInside(const std::string& base, const std::string& candidate) {
  if (base.empty() || candidate.empty()) return false;
  if (candidate == base) return true;
  std::string prefix = base == "/" ? base : base + "/";
  return candidate.compare(0, prefix.size(), prefix) == 0;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The existing, canonical target of `requestPath` for writing, or empty when refused.
std::string TargetForWrite(const std::string& directory, const std::string& requestPath) {
  std::string base = CanonicalDirectory(directory);
  if (base.empty() || !IsAcceptableRequestPath(requestPath)) return {};
  std::string full = base + "/" + requestPath;
  while (!full.empty() && full.back() == '/') full.pop_back();
  size_t slash = full.rfind('/');
  std::string leaf = full.substr(slash + 1);
  std::string parent = RealPath(full.substr(0, slash == 0 ? 1 : slash));
  if (leaf.empty() || !IsInside(base, parent)) return {};
  std::string target = (parent == "/" ? "" : parent) + "/" + leaf;
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    target = RealPath(target);
    if (!IsInside(base, target)) return {};
  }
  return target;
}

}  // namespace

std::string CanonicalDirectory(const std::string& directory) {
  std::string resolved = RealPath(directory.empty() ? "." : directory);
  struct stat st {};
  if (resolved.empty() || stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return resolved;
}

bool IsAcceptableRequestPath(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  size_t start = 0;
  bool hasName = false;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    if (!part.empty()) hasName = true;
    start = end + 1;
  }
  return hasName;
}

bool WriteInside(const std::string& directory, const std::string& requestPath, const std::string& data) {
  std::string target = TargetForWrite(directory, requestPath);
  if (target.empty()) return false;
  // Non-blocking open: a pipe or device placed in the directory must not stall the
  // port; anything but a regular file is then refused.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0 && WriteAll(fd, data);
  ok = (::close(fd) == 0) && ok;
  return ok;
}

bool ReadInside(const std::string& directory, const std::string& requestPath, std::string& out,
                size_t maxBytes) {
  std::string base = CanonicalDirectory(directory);
  if (base.empty() || !IsAcceptableRequestPath(requestPath)) return false;
  std::string target = RealPath(base + "/" + requestPath);
  if (!IsInside(base, target)) return false;
  int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= maxBytes;
  std::string data;
  char chunk[65536];
  while (ok) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (data.size() + static_cast<size_t>(n) > maxBytes) ok = false;
    else data.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (ok) out = std::move(data);
  return ok;
}

bool WriteWholeFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data);
  ok = (::close(fd) == 0) && ok;
  return ok;
}

}  // namespace OxDiagFiles

std::string OxDiagJoinPath(const std::string& directory, const std::string& file) {
  if (directory.empty()) return file;
  return directory.back() == '/' ? directory + file : directory + "/" + file;
}
