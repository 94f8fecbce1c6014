// The file-system boundary. Every path the program handles is kept in the
// form the BBS files use (DOS paths with backslashes and drive letters); it
// becomes a native path here, just before the operating system is called:
//
//  1. every backslash is a separator;
//  2. a leading drive letter "C:" is replaced by the directory named by the
//     environment variable QUORVIN_DRIVE_C (one variable per letter); without
//     the variable the path is left as written and names nothing;
//  3. when the path does not exist as written, each component is looked up
//     without regard to ASCII case, directory by directory (first match in
//     name order wins); a component that matches nothing is kept as written,
//     so new files are created under the name given. While a run's
//     PathCache lives (path_cache.h), each directory's names are read once
//     and the look-up is answered from memory.
//
// Errors carry the failing operation, the path as the caller gave it and the
// system's error code ("open C:\BBS\X: No such file or directory").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvin::platform {

// Joins a directory and a name with one separator: an empty directory gives
// the bare name, a directory that already ends in '\' or '/' gets no second
// one, and a bare drive ("C:") is joined without a separator ("C:NAME").
std::string Join(std::string_view dir, std::string_view name);
// The directory part of a path (everything before the last separator); "" for
// a bare name.
std::string DirName(std::string_view path);
// The last component of a path.
std::string BaseName(std::string_view path);

// The native path that the operating system is asked for.
std::string NativePath(std::string_view path);

struct FileInfo {
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
  std::uint64_t dev = 0, ino = 0;  // which file it is (the same file has the same pair)
};

// Status of a path; an error when it does not exist or cannot be asked.
Result<FileInfo> Stat(std::string_view path);
bool Exists(std::string_view path);

Result<std::string> ReadFile(std::string_view path);
// Replaces a file atomically: the data go to "<path>.tmp" in the same
// directory, are flushed to disk, and take the file's name with one rename;
// the directory is then flushed too. A crash leaves the old or the new file.
Status WriteFileAtomic(std::string_view path, std::string_view data);
Status Remove(std::string_view path);
// Flushes a directory's entries to disk (a file created in it survives a
// crash once both the file and its directory were flushed).
Status SyncDir(std::string_view dir);
// Flushes to disk everything written to the file systems that hold these
// paths (each the nearest directory that exists): file data and directory
// entries alike, one flush per file system. Cheaper than a flush of every
// file and directory when many were written.
Status SyncFileSystems(const std::vector<std::string>& paths);
Status Rename(std::string_view from, std::string_view to);
Status MakeDirs(std::string_view path);
// Names in a directory, sorted, without "." and "..".
Result<std::vector<std::string>> ListDir(std::string_view path);
// Resolves "..", "." and symbolic links of an existing path into a native
// absolute path.
Result<std::string> RealPath(std::string_view path);

// An open file, closed when it goes out of scope.
// An open descriptor and the path it was opened by, the part that File and
// Dir share: a move hands both on, and the descriptor is closed when its
// owner goes.
class OwnedFd {
 protected:
  OwnedFd() = default;
  OwnedFd(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  OwnedFd(OwnedFd&& o) noexcept;
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int fd_ = -1;
  std::string path_;
};

class File : private OwnedFd {
 public:
  enum Mode : unsigned {
    kRead = 1,
    kWrite = 2,
    kCreate = 4,     // create when missing
    kExclusive = 8,  // fail when it exists (with kCreate)
    kAppend = 16,    // every write goes to the end
    kTruncate = 32,
  };
  static Result<File> Open(std::string_view path, unsigned mode, unsigned perm = 0644);

  File() = default;

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Reads up to n bytes at offset; fewer at the end of the file.
  Result<std::string> ReadAt(std::uint64_t offset, std::size_t n) const;
  // Reads into buf; returns the number of bytes read (short at the end).
  Result<std::size_t> ReadInto(std::uint64_t offset, char* buf, std::size_t n) const;
  Status WriteAt(std::uint64_t offset, std::string_view data);
  // Writes at the current end of the file (or with kAppend, wherever the end is).
  Status Write(std::string_view data);
  Result<std::uint64_t> Size() const;
  Result<FileInfo> Info() const;
  Status Truncate(std::uint64_t size);
  // Takes an exclusive POSIX record lock (fcntl) on len bytes from offset,
  // the lock that programs sharing a file agree on (JAM writers lock byte 0
  // of a base's header file). While another holder has a conflicting lock
  // it asks again every 50 ms until wait_ms have passed on a monotonic
  // clock, then fails with the system's code (EAGAIN or EACCES); other
  // failures (a file system without locks) fail at once. Needs a file opened
  // for writing. The lock lasts until Unlock or until this File is closed.
  // Where the system has open file description locks (Linux) they are used:
  // they conflict with other processes' classic locks like those, and
  // another File of the same file in this process neither shares nor drops
  // them. (Elsewhere a classic lock is taken, which closing any descriptor
  // of the file in this process drops.)
  Status Lock(std::uint64_t offset, std::uint64_t len, std::int64_t wait_ms);
  Status Unlock(std::uint64_t offset, std::uint64_t len);
  Status Sync();
  // Takes an exclusive advisory lock on the whole file (flock) without
  // waiting: true when taken, false when another open file holds it. The
  // lock ends with the last close, also when the process is killed.
  Result<bool> TryLock();
  Status Close();

 private:
  friend class Dir;
  File(int fd, std::string path) : OwnedFd(fd, std::move(path)) {}
};

// A directory that many files are made in, opened once. A path is looked
// up without regard to case by listing each directory on its way, so making
// file after file by path in a large directory lists it again and again;
// here the directory is looked up once, and the names inside it are single
// elements used exactly as given. A name that is not one element (empty,
// ".", "..", holding '/', '\' or a 0 byte) fails with EINVAL.
class Dir : private OwnedFd {
 public:
  static Result<Dir> Open(std::string_view path);

  Dir() = default;

  const std::string& path() const { return path_; }
  // The names in it, without "." and "..", in no particular order.
  Result<std::vector<std::string>> List() const;
  // A new file, open for writing; fails with EEXIST when anything has the
  // name (nothing is ever opened through an existing entry).
  Result<File> CreateNew(std::string_view name, unsigned perm = 0644) const;
  // Gives entry `from` the name `to`, unless something has that name: then
  // it fails with EEXIST and nothing changes. Never replaces an entry.
  Status RenameNoReplace(std::string_view from, std::string_view to) const;
  Status Remove(std::string_view name) const;

 private:
  Dir(int fd, std::string path) : OwnedFd(fd, std::move(path)) {}
  // Which directory it is: device and inode.
  std::uint64_t dev_ = 0, ino_ = 0;
};


}  // namespace quorvin::platform
