// What a run remembers of the directories its paths go through, so that the
// case-blind lookup (fs.h, step 3) lists a directory once per run instead of
// once per file it opens there.
//
// While a PathCache lives, a lookup reads the names of each directory on a
// path's way once and answers every later question about that directory
// ("is NAME there as written?", "which name is the first, in name order,
// that equals NAME without regard to case?") from memory. A directory is
// known by its device and inode, so two spellings of one directory (a
// relative and an absolute path, a link, "..") share what was read.
//
// That is sound only while nothing but this process changes the
// directories: a run holds the run lock for as long as it keeps one. Every
// change the program makes itself goes through the file layer, which keeps
// the names up to date: a file created (File::Open with kCreate, Dir's
// CreateNew, the lock file's link) adds its name; Remove takes it away;
// Rename and RenameNoReplace do both; MakeDirs adds each directory it makes
// and forgets whatever was remembered below it. A directory that cannot be
// read is not remembered: its names are asked of the system every time.
// A path whose name its directory does not hold is not there: Stat and
// File::Open without kCreate fail with "No such file or directory" without
// asking the system.
//
// Without a PathCache every lookup asks the system, as before. Scopes nest;
// the innermost one is used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvin::platform {

class PathCache {
 public:
  PathCache();
  PathCache(const PathCache&) = delete;
  PathCache& operator=(const PathCache&) = delete;
  ~PathCache();

  // How often the system was asked for a directory's names while this one
  // lived (a directory known under another spelling is not read again).
  std::uint64_t listings() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  PathCache* before_;
};

namespace path_cache {

// The hooks of the file layer (fs.cc); each does nothing without a current
// PathCache. Paths here are native ones as the lookup gives them.

// Whether a PathCache is in effect.
bool Active();
// What the current cache knows of `name` in the directory `dir` (as the
// case-blind lookup spells it, "." for the current one), for step 3 of
// that lookup. known is false when there is no cache or the directory
// cannot be read: the caller then asks the system. Otherwise present says
// whether the name is there as written, and match is, when it is not, the
// first name in name order that equals it without regard to ASCII case
// (empty when none does).
struct Lookup {
  bool known = false;
  bool present = false;
  std::string match;
};
Lookup Look(const std::string& dir, const std::string& name);
// `native` now exists (a file was created, or a link made).
void Created(const std::string& native);
// A directory was made at `native`: its name is added to its parent and
// nothing below it is remembered any longer.
void DirMade(const std::string& native);
// `native` was removed (a file, or an empty directory).
void Removed(const std::string& native, bool was_dir);
// `from` was renamed to `to`.
void Renamed(const std::string& from, const std::string& to);
// The same for a directory opened once (Dir), known by device and inode.
void CreatedIn(std::uint64_t dev, std::uint64_t ino, std::string_view name);
void RemovedIn(std::uint64_t dev, std::uint64_t ino, std::string_view name);

}  // namespace path_cache
}  // namespace quorvin::platform
