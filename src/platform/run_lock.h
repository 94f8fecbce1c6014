// The lock file that keeps a second run of the program away from the same
// system directory, and tells a live run from a dead one.
//
// The run that creates the file writes "<tag>\n<process id>\n" into it and
// holds an exclusive flock on it for as long as it runs (it writes and locks
// the file under a name of its own and then links it to the lock file's
// name, so that name never holds an empty file); the kernel drops
// that lock when the process ends, however it ends. A later run that finds
// the file, can take the flock, and finds exactly that content in it knows
// that its owner is gone, and takes the file over. A file that is locked,
// or that holds anything else (another program's sign that the gateway must
// not run), is never touched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"

namespace quorvin::platform {

class RunLock {
 public:
  enum Kind {
    kCreated,    // made by this run
    kTakenOver,  // left by a run that has ended; now this run's
    kBusy,       // a live run holds it
    kForeign,    // made by another program, or cannot be looked into
  };

  // Takes the lock file at path, or says why not. An error means the file
  // could not be created for another reason than that it exists (a missing
  // directory, a read-only file system); its text names the path.
  static Result<RunLock> Acquire(std::string_view path, std::string_view tag);

  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&&) = delete;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  // A held lock file is removed while still locked, so that no other run can
  // take it over in between, and only when the name still denotes it.
  ~RunLock();

  Kind kind() const { return kind_; }
  bool held() const { return kind_ == kCreated || kind_ == kTakenOver; }
  // kTakenOver: the process id that the file named.
  long oldPid() const { return oldPid_; }
  // The files "<path>.<pid>" of processes that no longer run, which a run
  // killed while it made its lock file leaves behind: removed by a run that
  // holds the lock, their paths given back. Nothing of any other name is
  // touched, nor such a file of a running process.
  std::vector<std::string> RemoveDeadOwnNames() const;

 private:
  RunLock(std::string path, File f, Kind kind, long oldPid)
      : path_(std::move(path)), f_(std::move(f)), kind_(kind), oldPid_(oldPid) {}
  std::string path_;
  File f_;
  Kind kind_;
  long oldPid_ = 0;
};

}  // namespace quorvin::platform
