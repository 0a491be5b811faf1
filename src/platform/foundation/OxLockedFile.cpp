/*
 * Takes an open-file-description lock on a path and then reads or rewrites the whole file through
 * that same descriptor. TryLock must succeed first: fd_ is set only once the lock is held and the
 * path is confirmed, and ReadAll and WriteAllAndSync return false while it is -1.
 */
#include "platform/foundation/OxLockedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
// An inode number is unique only within its device, so both are compared.
bool SameFile(int fd, const OxPath& path) {
  struct stat a{}, b{};
  if (::fstat(fd, &a) != 0 || ::stat(path.ToString().c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
}  // namespace

OxLockedFile::Result OxLockedFile::TryLock(const OxPath& path, Mode mode, uint64_t length) {
  // A lock still held from an earlier call could conflict with the new open of the same file and
  // give kBusy.
  Close();
  // A replaced file is reopened; a path that keeps changing under us counts as busy.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int flags = mode == Mode::kRead ? O_RDONLY : mode == Mode::kReadWrite ? O_RDWR : O_RDWR | O_CREAT;
    const int fd = ::open(path.ToString().c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) return Result::kFailed;
    // Zeroed because F_OFD_SETLK requires l_pid to be 0.
    struct flock lock{};
    lock.l_type = mode == Mode::kRead ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = static_cast<off_t>(length);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      // Saved first, since close may change errno.
      const int error = errno;
      ::close(fd);
      return error == EACCES || error == EAGAIN ? Result::kBusy : Result::kFailed;
    }
    if (SameFile(fd, path)) {
      fd_ = fd;
      return Result::kLocked;
    }
    ::close(fd);
  }
  return Result::kBusy;
}

bool OxLockedFile::ReadAll(std::string& out, size_t maxBytes) {
  out.clear();
  if (fd_ < 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > maxBytes) return false;
    out.append(chunk, static_cast<size_t>(n));
  }
}

bool OxLockedFile::WriteAllAndSync(const std::string& data) {
  // ReadAll leaves the offset at the end, so without the seek the new bytes would follow a gap of
  // zeros.
  if (fd_ < 0 || ::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return ::fsync(fd_) == 0;
}

void OxLockedFile::Close() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
  fd_ = -1;
}
