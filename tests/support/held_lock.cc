/*
 * Opens a file, creating it if needed, and takes a write lock on a byte range that HeldLock keeps
 * until Release or destruction. CanLock probes whether a new open of the file could take the same
 * range. The locks belong to the open file description, so the probe conflicts with a HeldLock
 * even within the same process.
 */
#include "support/held_lock.h"

#include <fcntl.h>
#include <unistd.h>

namespace quorvin::testing {
namespace {

bool ofdLock(int fd, std::uint64_t offset, std::uint64_t len) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(len);
  fl.l_pid = 0;  // required for open file description locks
  // F_OFD_SETLK does not wait; it fails at once when another description holds an overlapping
  // lock. A len of 0 covers up to the end of the file.
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

HeldLock::HeldLock(const std::string& path, std::uint64_t offset, std::uint64_t len) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0) held_ = ofdLock(fd_, offset, len);
}

HeldLock::~HeldLock() { Release(); }

void HeldLock::Release() {
  // Closing the descriptor drops the lock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  held_ = false;
}

bool CanLock(const std::string& path, std::uint64_t offset, std::uint64_t len) {
  // The file is not created, so a missing file gives false. The probe's lock ends when its
  // descriptor is closed.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ofdLock(fd, offset, len);
  ::close(fd);
  return ok;
}

}  // namespace quorvin::testing
