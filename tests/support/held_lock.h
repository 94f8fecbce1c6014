// Plays another program that holds a POSIX record lock on a file (a JAM
// writer locks byte 0 of a base's .jhr while it changes the base). The lock
// is an open file description lock (F_OFD_SETLK): it conflicts with the
// classic fcntl locks that the code under test takes, also from inside the
// same process, and it is not dropped when the test opens and closes the
// file for reading, as a classic lock of this process would be.
#pragma once

#include <cstdint>
#include <string>

namespace quorvin::testing {

class HeldLock {
 public:
  // Locks len bytes from offset of the file at the native path (created
  // when missing); ok() says whether the lock was taken.
  explicit HeldLock(const std::string& path, std::uint64_t offset = 0, std::uint64_t len = 1);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  bool ok() const { return held_; }
  void Release();

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Whether another program could lock len bytes from offset of the file right
// now (tried with an open file description lock that is dropped at once).
bool CanLock(const std::string& path, std::uint64_t offset = 0, std::uint64_t len = 1);

}  // namespace quorvin::testing
