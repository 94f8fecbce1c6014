// A tmpfs of its own over a directory of a test (made when missing), so
// that a disk can really fill up, or be made read-only under the program;
// unmounted at the end. Needs the right to mount (root); mounted() says
// whether it worked, and a test skips without it.
#pragma once

#include <sys/mount.h>

#include <string>

#include "platform/fs.h"

namespace quorvin::testing {

class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const char* size) : dir_(dir) {
    (void)platform::MakeDirs(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // More room, keeping what is there.
  bool Grow(const char* size) {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, (std::string("size=") + size).c_str()) == 0;
  }
  // From now on nothing on it can be changed, not even by root.
  bool ReadOnly() { return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace quorvin::testing
