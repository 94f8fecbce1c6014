/*
 * Turns paths as a BBS writes them (backslashes, drive letters) into native ones: Translate maps
 * separators and drive roots, and ResolveCase finds each component without regard to case, using
 * the run's path_cache when active. Every changing call first asks CurrentEnv().FileFault and
 * fails with any code it returns. After a successful change it reports the new state to
 * path_cache. Errors come from SysError, naming the path in its translated form. File wraps a
 * descriptor for positional reads, writes, record and whole-file locks. Dir holds a directory
 * descriptor and creates, renames and removes names relative to it.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/text.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/path_cache.h"
#include "platform/system.h"

namespace quorvin::platform {
namespace {

// Called with the operation's name and the path as the caller gave it, before any system call, so
// an injected code stops the operation without touching the disk.
std::error_code Injected(std::string_view op, std::string_view path) { return CurrentEnv().FileFault(op, path); }

std::string Translate(std::string_view path);

// Errors name the path in the form the system was asked for ("/srv/bbs/x",
// not the BBS's "\srv\bbs\x"); a drive letter that no variable maps is
// left as the BBS wrote it.
Error SysError(std::string_view op, std::string_view path, std::error_code ec) {
  // "\srv\bbs\x" is shown as "/srv/bbs/x"; "C:\x" with no mapping for C stays "C:\x", since its
  // translation still has a drive.
  std::string shown = Translate(path);
  if (HasDrive(shown)) shown = path;
  return Error(std::string(op) + " " + shown + ": " + ec.message(), ec);
}
// An errno value is wrapped in the generic category so it prints as the system message for that
// number.
Error SysError(std::string_view op, std::string_view path, int err) {
  return SysError(op, path, std::error_code(err, std::generic_category()));
}

// Steps 1 and 2: separators and drive letters, no file-system access.
std::string Translate(std::string_view path) {
  std::string p(path);
  // Backslashes become slashes first, so the drive test and every later split only deal with '/'.
  std::replace(p.begin(), p.end(), '\\', '/');
  if (HasDrive(p)) {
    // The letter is upper-cased, so "c:" and "C:" both read QUORVIN_DRIVE_C; an empty value counts
    // as unset.
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    if (auto root = GetEnv(std::string("QUORVIN_DRIVE_") + letter); root && !root->empty()) {
      std::string rest = p.substr(2);
      std::string base = *root;
      while (base.size() > 1 && base.back() == '/') base.pop_back();
      // With QUORVIN_DRIVE_C=/srv/bbs/: "C:" gives "/srv/bbs", "C:\x" and "C:x" both give
      // "/srv/bbs/x"; with a root of "/" the rest alone is used, so no "//x" arises.
      if (rest.empty()) return base;
      if (rest.front() != '/') rest.insert(rest.begin(), '/');
      return base == "/" ? rest : base + rest;
    }
  }
  return p;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.size = static_cast<std::uint64_t>(st.st_size);
  // Modification time in nanoseconds: seconds times 10^9 plus the nanosecond part.
  fi.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  fi.dev = static_cast<std::uint64_t>(st.st_dev);
  fi.ino = static_cast<std::uint64_t>(st.st_ino);
  return fi;
}

// lstat does not follow a symbolic link, so a dangling link still counts as an existing name.
bool LExists(const std::string& native) {
  struct stat st;
  return ::lstat(native.c_str(), &st) == 0;
}

// The first name in dir, in name order, that equals comp without regard to
// ASCII case; empty when none does or dir cannot be read.
std::string FirstFoldMatch(const std::string& dir, const std::string& comp) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  // Sorted by bytes, so when "FOO" and "Foo" both fold to the wanted name, the pick is always the
  // same ("FOO").
  std::sort(names.begin(), names.end());
  for (const auto& n : names)
    if (base::EqualFold(n, comp)) return n;
  return {};
}

// Step 3: case-blind lookup, component by component. Each directory's names
// come from the run's cache when there is one (path_cache.h), else from the
// system. *missing is set when the cache knows that the path does not exist.
std::string ResolveCase(const std::string& native, bool* missing = nullptr) {
  if (native.empty()) return native;
  // Without a cache, a path that exists exactly as written costs one lstat and is returned
  // untouched.
  if (!path_cache::Active() && LExists(native)) return native;
  std::string out;
  std::size_t i = 0;
  if (native[0] == '/') {
    out = "/";
    i = 1;
  }
  // Joins without doubling the slash after the root "/".
  auto join = [&out](const std::string& name) {
    return out.empty() ? name : (out.back() == '/' ? out + name : out + "/" + name);
  };
  // resolved_so_far turns false at the first component that cannot be found; later ones are
  // appended as written, with no lookups beneath something missing. as_written stays true only if
  // every component matched exactly.
  bool resolved_so_far = true, as_written = true;
  // Using <= lets the text after the last slash be handled; i passes the size only after that last
  // piece.
  while (i <= native.size()) {
    std::size_t j = native.find('/', i);
    if (j == std::string::npos) j = native.size();
    std::string comp = native.substr(i, j - i);
    i = j + 1;
    // Empty pieces come from "//" or a trailing slash and are skipped.
    if (comp.empty()) continue;
    std::string candidate = join(comp);
    // "." and ".." are kept as written and never looked up.
    if (resolved_so_far && comp != "." && comp != "..") {
      // The first component of a relative path is looked up in ".".
      const std::string dir = out.empty() ? "." : out;
      path_cache::Lookup look = path_cache::Look(dir, comp);
      // The cache's answer is used when it knows the directory; otherwise lstat checks the name as
      // written.
      if (!(look.known ? look.present : LExists(candidate))) {
        // "/srv/BBS/x" where /srv holds "bbs": "BBS" is missing as written, the fold match gives
        // "bbs", and "x" is then looked up in "/srv/bbs".
        std::string match = look.known ? look.match : FirstFoldMatch(dir, comp);
        if (!match.empty()) {
          candidate = join(match);
        } else {
          resolved_so_far = false;
          // missing is set only on the cache's word; a miss seen by the system leaves it false,
          // and the caller's own call reports the error.
          if (look.known && missing) *missing = true;
        }
        as_written = false;
      }
    }
    out = std::move(candidate);
  }
  // Every component matched exactly: the input is returned as is, its doubled slashes and "."
  // included.
  if (as_written) return native;
  // The rebuilt path gets back the trailing slash the input had.
  if (native.back() == '/' && !out.empty() && out.back() != '/') out += '/';
  return out;
}

}  // namespace

// Separators leading `name` are dropped, so it cannot escape `dir`: Join("a/", "/b") is "a/b".
// After a bare drive nothing is added ("C:" and "x" give "C:x"), and an empty name adds no
// separator.
std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  std::size_t skip = 0;
  while (skip < name.size() && IsSep(name[skip])) ++skip;
  name.remove_prefix(skip);
  bool bare_drive = out.size() == 2 && out[1] == ':';
  if (!IsSep(out.back()) && !bare_drive && !name.empty()) out += '/';
  out += name;
  return out;
}

// Either separator counts: "a/b/c" gives "a/b", "/x" gives "/", "C:\x" gives "C:\", "C:x" gives
// "C:", and "x" gives "".
std::string DirName(std::string_view path) {
  std::size_t i = path.find_last_of("/\\");
  if (i == std::string_view::npos) {
    if (path.size() >= 2 && path[1] == ':') return std::string(path.substr(0, 2));
    return "";
  }
  if (i == 0) return std::string(path.substr(0, 1));
  if (i == 2 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, i));
}

// Text after the last separator of either kind; "a/b/" gives "".
std::string BaseName(std::string_view path) {
  std::size_t i = path.find_last_of("/\\");
  if (i == std::string_view::npos) return std::string(path);
  return std::string(path.substr(i + 1));
}

// Whether the cache knows the path is missing is not reported here; the caller's system call finds
// that out.
std::string NativePath(std::string_view path) { return ResolveCase(Translate(path)); }

Result<FileInfo> Stat(std::string_view path) {
  bool missing = false;
  // Unlike LExists, stat follows symbolic links, so the information is the target's.
  std::string native = ResolveCase(Translate(path), &missing);
  // Known not to be there: the system would say the same.
  if (missing) return Fail(SysError("stat", path, ENOENT));
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return InfoOf(st);
}

// Any failure, a permission error too, counts as not existing.
bool Exists(std::string_view path) { return Stat(path).has_value(); }

Result<std::string> ReadFile(std::string_view path) {
  auto f = File::Open(path, File::kRead);
  if (!f) return Fail(f.error());
  auto size = f->Size();
  if (!size) return Fail(size.error());
  std::string out;
  // The buffer is sized from the size seen at open time; a shorter read trims it.
  out.resize(*size);
  auto n = f->ReadInto(0, out.data(), out.size());
  if (!n) return Fail(n.error());
  out.resize(*n);
  // A file that grew while we read it: take the rest too.
  for (;;) {
    // Reads on at the current end in 64 KiB chunks until a read returns nothing.
    char chunk[65536];
    auto m = f->ReadInto(out.size(), chunk, sizeof chunk);
    if (!m) return Fail(m.error());
    if (*m == 0) break;
    out.append(chunk, *m);
  }
  return out;
}

Status WriteFileAtomic(std::string_view path, std::string_view data) {
  // The temporary file sits beside the target, so the rename stays within one file system; a
  // leftover ".tmp" is truncated, not refused.
  std::string tmp = std::string(path) + ".tmp";
  {
    auto f = File::Open(tmp, File::kWrite | File::kCreate | File::kTruncate);
    if (!f) return Fail(f.error());
    if (auto s = f->WriteAt(0, data); !s) {
      (void)f->Close();
      (void)Remove(tmp);
      return s;
    }
    // Data reaches the disk before the rename, so the final name never points at a file whose
    // contents are not yet written.
    if (auto s = f->Sync(); !s) {
      (void)Remove(tmp);
      return s;
    }
    if (auto s = f->Close(); !s) {
      (void)Remove(tmp);
      return s;
    }
  }
  // rename replaces the target in one step: a reader sees either the old file or the new one
  // whole.
  if (auto s = Rename(tmp, path); !s) {
    (void)Remove(tmp);
    return s;
  }
  // Make the rename itself durable.
  std::string dir = NativePath(DirName(path).empty() ? "." : DirName(path));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Status SyncDir(std::string_view dir) {
  // The fault point sees the path as given, with an empty one taken as "."; the native path is
  // resolved afterwards.
  std::string d = dir.empty() ? std::string(".") : std::string(dir);
  if (auto ec = Injected("sync", d)) return Fail(SysError("sync", d, ec));
  std::string native = NativePath(d);
  int dfd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(SysError("open", d, errno));
  int r = ::fsync(dfd);
  // errno is saved before close, which could overwrite it.
  int err = errno;
  ::close(dfd);
  if (r != 0) return Fail(SysError("sync", d, err));
  return Ok();
}

Status SyncFileSystems(const std::vector<std::string>& paths) {
  // Devices already synced, so a file system named by several paths is synced once.
  std::vector<dev_t> done;
  for (const std::string& p : paths) {
    // The nearest directory that exists: a path may name what is still to
    // be made.
    std::string d = p.empty() ? std::string(".") : p;
    struct stat st {};
    std::string native;
    // Walks up toward an existing ancestor, at most 64 levels: for "/srv/new/a" with only /srv
    // present, "a" and "new" fail and "/srv" is used. Reaching a path that is its own parent, or
    // an empty one, falls back to ".".
    for (int up = 0; up < 64; ++up) {
      native = NativePath(d);
      if (::stat(native.c_str(), &st) == 0) break;
      std::string parent = DirName(d);
      if (parent.empty() || parent == d) {
        d = ".";
        native = ".";
        if (::stat(native.c_str(), &st) != 0) return Fail(SysError("stat", p, errno));
        break;
      }
      d = parent;
    }
    // Skips a file system already done.
    if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) continue;
    if (auto ec = Injected("sync", d)) return Fail(SysError("sync", d, ec));
    int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(SysError("open", d, errno));
#ifdef __linux__
    // syncfs flushes only the file system holding fd; without it, sync() flushes them all and the
    // result counts as success.
    int r = ::syncfs(fd);
#else
    ::sync();
    int r = 0;
#endif
    int err = errno;
    ::close(fd);
    if (r != 0) return Fail(SysError("sync", d, err));
    done.push_back(st.st_dev);
  }
  return Ok();
}

Status Remove(std::string_view path) {
  if (auto ec = Injected("remove", path)) return Fail(SysError("remove", path, ec));
  std::string native = NativePath(path);
  if (::unlink(native.c_str()) != 0) {
    int err = errno;
    // unlink on a directory fails with EISDIR on Linux and EPERM on some other systems, so rmdir
    // is tried then; if rmdir fails too, unlink's error is the one reported.
    if (err == EISDIR || err == EPERM) {
      if (::rmdir(native.c_str()) == 0) {
        // The cache learns whether a directory or a file went away.
        path_cache::Removed(native, true);
        return Ok();
      }
    }
    return Fail(SysError("remove", path, err));
  }
  path_cache::Removed(native, false);
  return Ok();
}

Status Rename(std::string_view from, std::string_view to) {
  // The fault point is asked with the new name, but the error names the old one.
  if (auto ec = Injected("rename", to)) return Fail(SysError("rename", from, ec));
  std::string src = NativePath(from);
  std::string dst = NativePath(to);
  if (::rename(src.c_str(), dst.c_str()) != 0)
    return Fail(SysError("rename", std::string(from) + " " + std::string(to), errno));
  // The cache is told with native, case-resolved names.
  path_cache::Renamed(src, dst);
  return Ok();
}

Status MakeDirs(std::string_view path) {
  // The fault point is asked once for the whole path, not for each level made.
  if (auto ec = Injected("mkdir", path)) return Fail(SysError("mkdir", path, ec));
  std::string native = NativePath(path);
  std::string cur;
  std::size_t i = 0;
  // Makes each prefix in turn: "/a/b" tries "/a" then "/a/b"; the empty prefix before a leading
  // "/" is skipped.
  while (i <= native.size()) {
    std::size_t j = native.find('/', i);
    if (j == std::string::npos) j = native.size();
    cur = native.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    // EEXIST is accepted at every level, even for a plain file; the final stat turns that case
    // into ENOTDIR.
    if (::mkdir(cur.c_str(), 0755) == 0) path_cache::DirMade(cur);
    else if (errno != EEXIST) return Fail(SysError("mkdir", path, errno));
  }
  struct stat st;
  if (::stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(SysError("mkdir", path, ENOTDIR));
  return Ok();
}

Result<std::vector<std::string>> ListDir(std::string_view path) {
  // Names are sorted by bytes, with "." and ".." left out.
  std::string native = NativePath(path.empty() ? "." : path);
  DIR* d = ::opendir(native.c_str());
  if (!d) return Fail(SysError("open", path, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> RealPath(std::string_view path) {
  std::string native = NativePath(path);
  // With a null buffer realpath allocates the result, which is copied and then freed.
  char* r = ::realpath(native.c_str(), nullptr);
  if (!r) return Fail(SysError("realpath", path, errno));
  std::string out(r);
  std::free(r);
  return out;
}


// ---- File ----

Result<File> File::Open(std::string_view path, unsigned mode, unsigned perm) {
  int flags = 0;
  // kAppend counts as writing, so it alone opens write-only.
  bool writing = (mode & (kWrite | kAppend)) != 0;
  if ((mode & kRead) && writing)
    flags = O_RDWR;
  else if (writing)
    flags = O_WRONLY;
  else
    flags = O_RDONLY;
  if (mode & kCreate) flags |= O_CREAT;
  if (mode & kExclusive) flags |= O_EXCL;
  if (mode & kAppend) flags |= O_APPEND;
  if (mode & kTruncate) flags |= O_TRUNC;
  flags |= O_CLOEXEC;
  // Only an open that can change the file asks the fault point.
  if (writing) {
    if (auto ec = Injected("open", path)) return Fail(SysError("open", path, ec));
  }
  bool missing = false;
  std::string native = ResolveCase(Translate(path), &missing);
  // A cache-known miss fails without a system call unless kCreate is set; then the open goes ahead
  // with the path resolved so far.
  if (missing && !(mode & kCreate)) return Fail(SysError("open", path, ENOENT));
  int fd = ::open(native.c_str(), flags, perm);
  if (fd < 0) return Fail(SysError("open", path, errno));
  // The cache is told even if the file already existed, since O_CREAT without O_EXCL opens it
  // either way.
  if (mode & kCreate) path_cache::Created(native);
  if (!writing) {
    struct stat st;
    // Opening a directory read-only succeeds at the system level, so it is refused here with
    // EISDIR.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return Fail(SysError("read", path, EISDIR));
    }
  }
  return File(fd, std::string(path));
}

// The source's descriptor becomes -1, so only one object ever closes it.
OwnedFd::OwnedFd(OwnedFd&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    // The descriptor held before is closed before the other's is taken; self-assignment changes
    // nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}
OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> File::ReadInto(std::uint64_t offset, char* buf, std::size_t n) const {
  std::size_t got = 0;
  while (got < n) {
    // pread takes an explicit offset and leaves the descriptor's file position alone; the loop
    // fills the buffer across short reads and retries EINTR.
    ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path_, errno));
    }
    // End of file: the count returned can be less than n.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

Result<std::string> File::ReadAt(std::uint64_t offset, std::size_t n) const {
  // Never reserve more than the file can give (stored lengths may lie).
  auto size = Size();
  if (!size) return Fail(size.error());
  if (offset >= *size) return std::string();
  // Size 100, offset 90, n 50: 10 bytes are allocated and read; an offset at or past the end gives
  // an empty string.
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *size - offset));
  std::string out(n, '\0');
  auto got = ReadInto(offset, out.data(), n);
  if (!got) return Fail(got.error());
  out.resize(*got);
  return out;
}

Status File::WriteAt(std::uint64_t offset, std::string_view data) {
  // One fault check per call, not per chunk written.
  if (auto ec = Injected("write", path_)) return Fail(SysError("write", path_, ec));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t r = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path_, errno));
    }
    done += static_cast<std::size_t>(r);
  }
  return Ok();
}

Status File::Write(std::string_view data) {
  if (auto ec = Injected("write", path_)) return Fail(SysError("write", path_, ec));
  std::size_t done = 0;
  while (done < data.size()) {
    // write uses the descriptor's position, which with kAppend is always the end of the file.
    ssize_t r = ::write(fd_, data.data() + done, data.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path_, errno));
    }
    done += static_cast<std::size_t>(r);
  }
  return Ok();
}

Result<std::uint64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(SysError("stat", path_, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<FileInfo> File::Info() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(SysError("stat", path_, errno));
  return InfoOf(st);
}

Status File::Truncate(std::uint64_t size) {
  // A truncate asks the fault point as "write", but its error says "truncate".
  if (auto ec = Injected("write", path_)) return Fail(SysError("truncate", path_, ec));
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Fail(SysError("truncate", path_, errno));
  return Ok();
}

namespace {
// Open file description locks where the system has them: they belong to this
// open file, so closing another descriptor of the same file in this process
// does not drop them, and they conflict with the classic record locks of
// other processes as those do among themselves.
#ifdef F_OFD_SETLK
constexpr int kSetLock = F_OFD_SETLK;
#else
// Without open file description locks, classic record locks belong to the process: closing any
// descriptor of this file in this process drops them.
constexpr int kSetLock = F_SETLK;
#endif
}  // namespace

// An exclusive write lock on the byte range; a length of 0 reaches to the end of the file and any
// growth of it, as fcntl defines. A negative wait counts as 0, one try only.
Status File::Lock(std::uint64_t offset, std::uint64_t len, std::int64_t wait_ms) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(len);
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(wait_ms, 0));
  for (;;) {
    if (::fcntl(fd_, kSetLock, &fl) == 0) return Ok();
    int err = errno;
    if (err == EINTR) continue;
    // EAGAIN and EACCES mean another holder; any other error is returned at once.
    if (err != EAGAIN && err != EACCES) return Fail(SysError("lock", path_, err));
    auto now = clock::now();
    // At the deadline the error carries the last busy code.
    if (now >= deadline) return Fail(SysError("lock", path_, err));
    // Polls every 50 ms, the last sleep cut to the deadline: a wait of 120 tries at about 0, 50,
    // 100 and 120 ms.
    std::this_thread::sleep_for(std::min<clock::duration>(std::chrono::milliseconds(50), deadline - now));
  }
}

Status File::Unlock(std::uint64_t offset, std::uint64_t len) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(len);
  if (::fcntl(fd_, kSetLock, &fl) != 0) return Fail(SysError("unlock", path_, errno));
  return Ok();
}

Status File::Sync() {
  if (auto ec = Injected("sync", path_)) return Fail(SysError("sync", path_, ec));
  if (::fsync(fd_) != 0) return Fail(SysError("sync", path_, errno));
  return Ok();
}

// A whole-file flock lock, another kind than Lock's record locks; false means another holder has
// it.
Result<bool> File::TryLock() {
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return Fail(SysError("lock", path_, errno));
  }
}

Status File::Close() {
  // A second Close returns Ok.
  if (fd_ < 0) return Ok();
  int r = ::close(fd_);
  // The descriptor is marked closed even when close fails, so it is not closed a second time.
  fd_ = -1;
  if (r != 0) return Fail(SysError("close", path_, errno));
  return Ok();
}

// ---- Dir ----

namespace {
// Whether name is one element of a path, so that it names an entry of the
// directory itself and nothing elsewhere.
bool OneElement(std::string_view name) {
  // The three-byte view holds '/', '\\' and NUL, so a name with an embedded NUL is refused too.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}
}  // namespace

Result<Dir> Dir::Open(std::string_view path) {
  std::string native = NativePath(path.empty() ? "." : path);
  int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  Dir d(fd, std::string(path));
  // Which directory it is, so that what is made in it reaches the names
  // a run remembers of it (path_cache.h).
  struct stat st;
  // dev_ and ino_ identify the directory in the cache; they are not set if fstat fails.
  if (::fstat(fd, &st) == 0) {
    d.dev_ = static_cast<std::uint64_t>(st.st_dev);
    d.ino_ = static_cast<std::uint64_t>(st.st_ino);
  }
  return d;
}

Result<std::vector<std::string>> Dir::List() const {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a fresh one from
  // openat keeps fd_ open and starts each listing from the beginning. Unlike ListDir, the names
  // are not sorted.
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path_, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return Fail(SysError("open", path_, err));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

Result<File> Dir::CreateNew(std::string_view name, unsigned perm) const {
  // The joined path is used for errors and becomes the new File's path.
  std::string path = Join(path_, name);
  if (!OneElement(name)) return Fail(SysError("open", path, EINVAL));
  if (auto ec = Injected("open", path)) return Fail(SysError("open", path, ec));
  // O_EXCL fails with EEXIST when the name is taken; openat resolves the name against the held
  // descriptor, wherever the directory now lives.
  int fd = ::openat(fd_, std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
  if (fd < 0) return Fail(SysError("open", path, errno));
  path_cache::CreatedIn(dev_, ino_, name);
  return File(fd, std::move(path));
}

Status Dir::RenameNoReplace(std::string_view from_in, std::string_view to_in) const {
  const std::string to = Join(path_, to_in);
  if (!OneElement(from_in) || !OneElement(to_in)) return Fail(SysError("rename", to, EINVAL));
  if (auto ec = Injected("rename", to)) return Fail(SysError("rename", to, ec));
  const std::string from(from_in), name(to_in);
  // Never replacing, every way below ends with `from` gone and `to` there.
  auto moved = [&] {
    path_cache::RemovedIn(dev_, ino_, from);
    path_cache::CreatedIn(dev_, ino_, name);
    return Ok();
  };
  // RENAME_NOREPLACE fails with EEXIST instead of replacing an existing `to`.
  if (::renameat2(fd_, from.c_str(), fd_, name.c_str(), RENAME_NOREPLACE) == 0) return moved();
  int err = errno;
  // Only these codes mean the flag or call is unsupported and lead to the fallbacks; EEXIST and
  // the rest are returned.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return Fail(SysError("rename", to, err));
  // A file system without that kind of rename: a hard link fails when the
  // name is taken, as the rename would.
  if (::linkat(fd_, from.c_str(), fd_, name.c_str(), 0) == 0) {
    // Link, then unlink the old name: the result is the same as a rename.
    if (::unlinkat(fd_, from.c_str(), 0) == 0) return moved();
    // The unlink failed, so both names now point at the file; only the new one is added to the
    // cache.
    path_cache::CreatedIn(dev_, ino_, name);  // the old name stays too
    return Ok();
  }
  err = errno;
  // EPERM and ENOTSUP mean the file system makes no hard links; other errors, EEXIST among them,
  // are returned.
  if (err != EPERM && err != ENOTSUP) return Fail(SysError("rename", to, err));
  // Nor hard links: looked at first, renamed after. Only this program
  // makes files in these directories while it holds its lock.
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a dangling link at `to` count as taken.
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Fail(SysError("rename", to, EEXIST));
  if (::renameat(fd_, from.c_str(), fd_, name.c_str()) != 0) return Fail(SysError("rename", to, errno));
  return moved();
}

// Removes a file by one name relative to the held descriptor; a directory cannot be removed here,
// since unlinkat gets no AT_REMOVEDIR.
Status Dir::Remove(std::string_view name) const {
  std::string path = Join(path_, name);
  if (!OneElement(name)) return Fail(SysError("remove", path, EINVAL));
  if (auto ec = Injected("remove", path)) return Fail(SysError("remove", path, ec));
  if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) return Fail(SysError("remove", path, errno));
  path_cache::RemovedIn(dev_, ino_, name);
  return Ok();
}

}  // namespace quorvin::platform
