#include "platform/run_lock.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/path_cache.h"
#include "platform/system.h"

namespace quorvin::platform {
namespace {

// The process id in content "<tag>\n<digits>\n", or 0 when the content is
// anything else.
long ownerPid(std::string_view content, std::string_view tag) {
  if (content.size() < tag.size() + 3 || content.substr(0, tag.size()) != tag || content[tag.size()] != '\n')
    return 0;
  std::string_view digits = content.substr(tag.size() + 1);
  if (digits.back() != '\n') return 0;
  digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 9) return 0;
  long pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool sameFile(std::string_view path, const File& f) {
  auto named = Stat(path);
  auto open = f.Info();
  return named && open && named->dev == open->dev && named->ino == open->ino;
}

}  // namespace

Result<RunLock> RunLock::Acquire(std::string_view path, std::string_view tag) {
  const std::string self = std::string(tag) + "\n" + std::to_string(::getpid()) + "\n";
  // A new lock file is written and locked under a name of this process's
  // own first, and only then given the lock file's name with link(), which
  // fails when that name exists. So the name never denotes an empty or
  // half-written file: a run killed at any moment leaves no lock file, or
  // one that names it and that the next run takes over, never one that
  // looks like another program's and keeps every later run away. (A kill
  // before the own name is removed leaves "<path>.<pid>" behind; it blocks
  // nothing.) Where the file system has no hard links, the file is created
  // under its name directly.
  const std::string own = std::string(path) + "." + std::to_string(::getpid());
  bool linkable = true;
  // A few rounds: the file may vanish or be replaced while we look at it.
  for (int round = 0; round < 5; ++round) {
    if (linkable) {
      auto mine = File::Open(own, File::kRead | File::kWrite | File::kCreate | File::kTruncate, 0644);
      if (!mine) {
        // Said of the lock file: that is what could not be made.
        std::error_code ec = mine.error().code();
        return Fail(Error("open " + NativePath(path) + ": " + ec.message(), ec));
      }
      auto locked = mine->TryLock();
      (void)mine->WriteAt(0, locked && *locked ? self : std::string(tag) + "\n");
      // On disk before it has the lock file's name: after a power cut the
      // name must not denote an empty file, which would keep every later run
      // away as one another program made.
      (void)mine->Sync();
      const std::string native = NativePath(path);
      int r = ::link(NativePath(own).c_str(), native.c_str());
      int err = errno;
      if (r == 0) path_cache::Created(native);
      (void)Remove(own);
      if (r == 0) return RunLock(std::string(path), std::move(*mine), kCreated, 0);
      if (err != EEXIST) {
        linkable = false;
        continue;
      }
    } else {
      auto made = File::Open(path, File::kRead | File::kWrite | File::kCreate | File::kExclusive, 0644);
      if (made) {
        // Another run that found the file a moment ago may hold the flock
        // while it reads the still empty file (it then leaves): wait for it.
        Result<bool> locked = false;
        for (int i = 0; i < 200; ++i) {
          locked = made->TryLock();
          if (!locked || *locked) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Without the flock (a file system that has none) the file carries
        // only the tag: then it is never taken over, as before.
        (void)made->WriteAt(0, locked && *locked ? self : std::string(tag) + "\n");
        (void)made->Sync();
        return RunLock(std::string(path), std::move(*made), kCreated, 0);
      }
      if (made.error().code() != std::errc::file_exists) return Fail(made.error());
    }

    auto found = File::Open(path, File::kRead | File::kWrite);
    if (!found) {
      if (found.error().is_not_found()) continue;  // removed meanwhile: create it
      return RunLock(std::string(path), File(), kForeign, 0);
    }
    auto locked = found->TryLock();
    if (!locked) return RunLock(std::string(path), File(), kForeign, 0);
    if (!*locked) return RunLock(std::string(path), File(), kBusy, 0);
    // The lock is on the file we opened; make sure the name still denotes
    // it (its owner may have removed it just before it ended).
    if (!sameFile(path, *found)) continue;
    auto content = found->ReadAt(0, 64);
    long pid = content ? ownerPid(*content, tag) : 0;
    if (pid == 0) return RunLock(std::string(path), File(), kForeign, 0);
    // Ours from here, whatever the write below does: the flock is what
    // keeps others away, the content only names the owner.
    if (found->WriteAt(0, self) && found->Truncate(self.size())) (void)found->Sync();
    return RunLock(std::string(path), std::move(*found), kTakenOver, pid);
  }
  return RunLock(std::string(path), File(), kBusy, 0);
}

std::vector<std::string> RunLock::RemoveDeadOwnNames() const {
  std::vector<std::string> removed;
  if (!held()) return removed;
  const std::string dir = DirName(path_), prefix = BaseName(path_) + ".";
  auto names = ListDir(dir);
  if (!names) return removed;
  for (const auto& n : *names) {
    if (!n.starts_with(prefix)) continue;
    std::string_view digits = std::string_view(n).substr(prefix.size());
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    long pid = std::stol(std::string(digits));
    if (pid == ::getpid() || ProcessRunning(pid)) continue;
    std::string p = Join(dir, n);
    if (Remove(p)) removed.push_back(std::move(p));
  }
  return removed;
}

RunLock::~RunLock() {
  if (!held() || !f_.is_open()) return;
  if (sameFile(path_, f_)) (void)Remove(path_);
  (void)f_.Close();
}

}  // namespace quorvin::platform
