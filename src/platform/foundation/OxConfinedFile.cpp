/*
 * Opens, reads and writes regular files below one directory without following links in the
 * relative path. Open checks the path's text first, resolves the base directory, then descends one
 * component at a time, each opened relative to the descriptor of its parent. The final descriptor
 * is checked for its file type before it is stored in the object, and Write, ReadAll and Close
 * then work on it alone.
 */
#include "platform/foundation/OxConfinedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Splits at slashes and drops empty pieces: "sub//a.txt" gives "sub" and "a.txt". A trailing slash
// leaves no trace in the result, which is why Open tests for it separately.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Closes a descriptor when it leaves scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller; the stored -1 keeps the destructor from closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

namespace OxConfinedFiles {

std::string CanonicalDirectory(const std::string& directory) {
  // An empty name means the current directory. With a null buffer realpath allocates the result,
  // so it must be released with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(directory.empty() ? "." : directory.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return {};
  struct stat st {};
  if (stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return resolved.get();
}

bool IsAcceptablePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  std::vector<std::string> parts = Components(path);
  for (const std::string& part : parts) {
    if (part == "." || part == "..") return false;
  }
  return !parts.empty();
}

}  // namespace OxConfinedFiles

bool OxConfinedFile::Open(const std::string& directory, const std::string& path, Mode mode) {
  Close();
  if (!OxConfinedFiles::IsAcceptablePath(path)) return false;
  std::string base = OxConfinedFiles::CanonicalDirectory(directory);
  if (base.empty()) return false;
  // A trailing slash names a directory, never a file.
  if (path.back() == '/') return false;
  Descriptor dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  std::vector<std::string> parts = Components(path);
  // Stops before the last component, which is opened below with the mode's flags. For "a/b/c" this
  // opens "a", then "b" inside it; O_NOFOLLOW makes a link at either place fail.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return false;
    dir.reset(next);
  }
  // O_NONBLOCK keeps the open from waiting for the other end of a pipe, which would happen before
  // the file type can be checked.
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  switch (mode) {
    case Mode::kRead: flags |= O_RDONLY; break;
    // O_TRUNC is left out on purpose of order: the file is emptied only after fstat has shown it
    // to be a regular file.
    case Mode::kReplace: flags |= O_WRONLY | O_CREAT; break;
    case Mode::kAppend: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
  }
  Descriptor file(::openat(dir.get(), parts.back().c_str(), flags, 0600));
  if (file.get() < 0) return false;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (mode == Mode::kReplace && ::ftruncate(file.get(), 0) != 0) return false;
  // From here the object owns the descriptor; on every earlier return the local Descriptor closes
  // it.
  fd_ = file.release();
  return true;
}

// Loops because write may accept only part of the data, and retries when a signal interrupts it.
// After a failure, part of the data may already be in the file.
bool OxConfinedFile::Write(std::string_view data) {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool OxConfinedFile::ReadAll(std::string& out, size_t maxBytes) {
  if (fd_ < 0) return false;
  std::string data;
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return false;  // refused before reading
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    // The size check above is not enough, since the file may grow while it is read or report a
    // size of zero.
    if (data.size() + static_cast<size_t>(n) > maxBytes) return false;
    data.append(chunk, static_cast<size_t>(n));
  }
  // Assigned only after a complete read, so a failure leaves the caller's string as it was.
  out = std::move(data);
  return true;
}

bool OxConfinedFile::Close() {
  if (fd_ < 0) return true;
  int fd = fd_;
  // Cleared before closing, so the descriptor is not closed a second time even when close reports
  // an error.
  fd_ = -1;
  return ::close(fd) == 0;
}
