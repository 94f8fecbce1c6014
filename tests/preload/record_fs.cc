// Loaded into the real binary by the crash-state test (LD_PRELOAD): records,
// in order, every change the program makes below one directory and every
// request that makes changes durable, so that the test can build the states
// a power cut may leave (scripts/crashtest.py).
//
//   QUORVIN_FSLOG=<log file>      where the record goes (appended to)
//   QUORVIN_FSLOG_ROOT=<dir>      only paths below this directory count
//
// One record a line, fields separated by blanks, paths absolute and
// %-escaped (blank, %, control bytes and bytes above 127 as %XX):
//
//   C <ino> <path>                  a file was created (open with O_CREAT)
//   T <ino> <path>                  an existing file was truncated on open
//   W <ino> <path> <off> <len>      a write, followed by its <len> bytes
//   X <ino> <path> <size>           ftruncate
//   F <ino> <path>                  fsync or fdatasync of a file
//   S <path>                        fsync of a directory
//   Y                               syncfs or sync: everything before is durable
//   R <ino> <from> <to>             rename
//   L <ino> <from> <to>             link
//   U <ino> <path>                  unlink
//   M <ino> <path>                  mkdir
//   D <path>                        rmdir
//   N <len>                         bytes written to a socket (plain or
//                                   through TLS, before encryption),
//                                   followed by them
//
// Without QUORVIN_FSLOG every call goes straight through.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace {

// Looks up the next definition of the symbol after this library, which is the one the wrapper of
// the same name replaces. Most wrappers keep the result in a static, so the lookup runs once per
// wrapper.
template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using WriteFn = ssize_t (*)(int, const void*, size_t);

// Shared by every wrapper. fd stays -1 when either variable is missing or empty, or when the log
// file cannot be opened, and every wrapper then only passes the call through. mu keeps the lines
// of one record together when several threads record at once.
struct Log {
  int fd = -1;
  std::string root;
  std::recursive_mutex mu;
};

Log& log() {
  // Built on first use and never freed, so it stays usable for calls made while the process exits.
  // The log file is opened through the real open so that opening it is not itself recorded.
  static Log* l = [] {
    auto* x = new Log;
    const char* path = getenv("QUORVIN_FSLOG");
    const char* root = getenv("QUORVIN_FSLOG_ROOT");
    if (path && root && *path && *root) {
      using OpenFn = int (*)(const char*, int, ...);
      x->fd = real<OpenFn>("open")(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      // Trailing slashes are removed, but a lone "/" is kept, so that under() can test for root
      // followed by '/'; for example "/tmp/x//" becomes "/tmp/x".
      x->root = root;
      while (x->root.size() > 1 && x->root.back() == '/') x->root.pop_back();
    }
    return x;
  }();
  return *l;
}

bool on() { return log().fd >= 0; }

// Writes through the real write, so the log's own output is never recorded. It loops over short
// writes and stops silently on an error or a zero return, which can leave a record cut short.
void emit(const std::string& s) {
  static auto w = real<WriteFn>("write");
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = w(log().fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Bytes up to 32 (blank and control bytes), bytes from 127 up, and '%' become %XX in upper-case
// hex. For example, "a b" gives "a%20b" and "5%" gives "5%25". This keeps every path a single
// blank-free field.
std::string esc(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (c <= 32 || c >= 127 || c == '%') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Reads the kernel's current name for the descriptor from /proc/self/fd and returns "" on failure.
// Descriptors that are not files below the root give names that under() rejects.
std::string fdPath(int fd) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return "";
  target[n] = '\0';
  return target;
}

// An absolute path for a name given relative to dirfd (or the current
// directory); the directory part is resolved, the last element kept.
std::string absPath(int dirfd, const char* name) {
  // A null or empty name gives "", which under() never accepts.
  std::string n = name ? name : "";
  if (n.empty()) return "";
  // Absolute names are returned as given; "..", "." and links in them are not resolved.
  if (n[0] == '/') return n;
  std::string base;
  if (dirfd == AT_FDCWD) {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return "";
    base = cwd;
  } else {
    base = fdPath(dirfd);
  }
  // For example, with cwd "/srv/bbs" and name "msgs/a", the result is "/srv/bbs/msgs/a".
  return base + "/" + n;
}

bool under(const std::string& p) {
  const std::string& r = log().root;
  // Only paths strictly below the root count. With root "/r", the path "/r/x" counts, but "/r"
  // itself and "/rx" do not.
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

unsigned long long inoOf(int fd) {
  struct stat st;
  // Inode 0 stands for "could not stat".
  return fstat(fd, &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

unsigned long long inoAt(const std::string& p) {
  struct stat st;
  // lstat, so a symbolic link's own inode is reported, not its target's.
  return lstat(p.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

bool isSocket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// off is the offset the write started at, worked out by the caller before writing. n is the count
// the real call returned, so only bytes actually written are logged. Failed or empty writes give
// no record.
void recordWrite(int fd, const void* buf, ssize_t n, long long off) {
  if (n <= 0 || !on()) return;
  // The lock is held across the header, the payload and the closing newline, so that no other
  // record can land between them.
  std::lock_guard<std::recursive_mutex> g(log().mu);
  if (isSocket(fd)) return;  // plain sockets are recorded by send/write below
  std::string p = fdPath(fd);
  if (!under(p)) return;
  char head[64];
  snprintf(head, sizeof head, "%lld %zd\n", off, n);
  emit("W " + std::to_string(inoOf(fd)) + " " + esc(p) + " " + head);
  emit(std::string(static_cast<const char*>(buf), static_cast<size_t>(n)));
  emit("\n");
}

// Socket data has no path, so it is recorded whatever the root is. Negative results (errors) and
// zero give nothing.
void recordNet(const void* buf, long n) {
  if (n <= 0 || !on()) return;
  std::lock_guard<std::recursive_mutex> g(log().mu);
  emit("N " + std::to_string(n) + "\n");
  emit(std::string(static_cast<const char*>(buf), static_cast<size_t>(n)));
  emit("\n");
}

// path is the name resolved before the open and is used for the root check. The line itself
// prefers the descriptor's current name, which has symbolic links resolved. An O_CREAT open of a
// file that already existed, or a read-only O_TRUNC open, gives no line.
void recordOpen(int fd, const std::string& path, bool existed, int flags) {
  if (fd < 0 || !on() || !under(path)) return;
  std::lock_guard<std::recursive_mutex> g(log().mu);
  std::string p = fdPath(fd);
  if (p.empty()) p = path;
  if (!existed && (flags & O_CREAT))
    emit("C " + std::to_string(inoOf(fd)) + " " + esc(p) + "\n");
  else if (existed && (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY)
    emit("T " + std::to_string(inoOf(fd)) + " " + esc(p) + "\n");
}

int doOpen(const char* fn, int dirfd, const char* path, int flags, mode_t mode) {
  // Whether the file existed is checked before the real open; after an O_CREAT open it would
  // always exist, and C could never be told apart.
  std::string abs = on() ? absPath(dirfd, path) : "";
  bool existed = false;
  if (on() && under(abs)) {
    struct stat st;
    existed = lstat(abs.c_str(), &st) == 0;
  }
  int fd;
  // Only open and open64 with AT_FDCWD take the form without a directory descriptor. "openat" also
  // starts with "open", but it contains "at" and so goes the other way.
  if (dirfd == AT_FDCWD && strncmp(fn, "open", 4) == 0 && strstr(fn, "at") == nullptr) {
    using OpenFn = int (*)(const char*, int, ...);
    fd = real<OpenFn>(fn)(path, flags, mode);
  } else {
    using OpenatFn = int (*)(int, const char*, int, ...);
    fd = real<OpenatFn>(fn)(dirfd, path, flags, mode);
  }
  recordOpen(fd, abs, existed, flags);
  return fd;
}

void recordSync(int fd) {
  if (!on()) return;
  std::lock_guard<std::recursive_mutex> g(log().mu);
  std::string p = fdPath(fd);
  // The root itself is accepted as well, so an fsync of the root directory gives an S line.
  if (!under(p) && p != log().root) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  if (S_ISDIR(st.st_mode))
    emit("S " + esc(p) + "\n");
  else
    emit("F " + std::to_string(static_cast<unsigned long long>(st.st_ino)) + " " + esc(p) + "\n");
}

// Recorded when either name is below the root, so a rename into or out of the root directory is
// also recorded. D lines carry no inode, and b is written only when given.
void recordName(char op, unsigned long long ino, const std::string& a, const std::string& b = "") {
  if (!on() || !(under(a) || (!b.empty() && under(b)))) return;
  std::lock_guard<std::recursive_mutex> g(log().mu);
  std::string line(1, op);
  if (op != 'D') line += " " + std::to_string(ino);
  line += " " + esc(a);
  if (!b.empty()) line += " " + esc(b);
  emit(line + "\n");
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  // The mode argument is present only with O_CREAT or O_TMPFILE, so it is read only then. It is
  // read as an int because variadic arguments are promoted.
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return doOpen("open", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return doOpen("open64", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return doOpen("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return doOpen("openat64", dirfd, path, flags, mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  static auto w = real<WriteFn>("write");
  long long off = -1;
  // The start offset must be read before the write moves it. With O_APPEND the data goes to the
  // end, so the current size is the offset; otherwise it is the current position, which is -1 when
  // the descriptor cannot seek.
  if (on() && !isSocket(fd)) {
    int fl = fcntl(fd, F_GETFL);
    struct stat st;
    off = (fl >= 0 && (fl & O_APPEND) && fstat(fd, &st) == 0) ? static_cast<long long>(st.st_size)
                                                              : static_cast<long long>(lseek(fd, 0, SEEK_CUR));
  }
  ssize_t r = w(fd, buf, n);
  if (on()) {
    if (isSocket(fd))
      recordNet(buf, r);
    else
      recordWrite(fd, buf, r, off);
  }
  return r;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  using Fn = ssize_t (*)(int, const void*, size_t, off_t);
  static auto w = real<Fn>("pwrite");
  ssize_t r = w(fd, buf, n, off);
  // recordWrite checks on() and the root itself. The offset comes straight from the caller.
  recordWrite(fd, buf, r, off);
  return r;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  using Fn = ssize_t (*)(int, const void*, size_t, off_t);
  static auto w = real<Fn>("pwrite64");
  ssize_t r = w(fd, buf, n, off);
  recordWrite(fd, buf, r, off);
  return r;
}

ssize_t send(int fd, const void* buf, size_t n, int flags) {
  using Fn = ssize_t (*)(int, const void*, size_t, int);
  static auto s = real<Fn>("send");
  // Recorded whatever the root is; a failed send gives a negative result, which recordNet skips.
  ssize_t r = s(fd, buf, n, flags);
  recordNet(buf, r);
  return r;
}

// What goes out through TLS, before it is encrypted.
int SSL_write(void* ssl, const void* buf, int n) {
  using Fn = int (*)(void*, const void*, int);
  static auto s = real<Fn>("SSL_write");
  // A result of zero or below is a failure and is not recorded.
  int r = s(ssl, buf, n);
  recordNet(buf, r);
  return r;
}

int SSL_write_ex(void* ssl, const void* buf, size_t n, size_t* written) {
  using Fn = int (*)(void*, const void*, size_t, size_t*);
  static auto s = real<Fn>("SSL_write_ex");
  int r = s(ssl, buf, n, written);
  // Success is 1, and the byte count is only in *written.
  if (r == 1 && written) recordNet(buf, static_cast<long>(*written));
  return r;
}

int ftruncate(int fd, off_t size) {
  using Fn = int (*)(int, off_t);
  static auto f = real<Fn>("ftruncate");
  // Only a successful call is recorded, with the new size as given.
  int r = f(fd, size);
  if (r == 0 && on()) {
    std::lock_guard<std::recursive_mutex> g(log().mu);
    std::string p = fdPath(fd);
    if (under(p))
      emit("X " + std::to_string(inoOf(fd)) + " " + esc(p) + " " + std::to_string(static_cast<long long>(size)) +
           "\n");
  }
  return r;
}

// Forwards to the wrapper above, so the call is recorded as X as well.
int ftruncate64(int fd, off_t size) { return ftruncate(fd, size); }

int fsync(int fd) {
  using Fn = int (*)(int);
  static auto f = real<Fn>("fsync");
  int r = f(fd);
  // fsync and fdatasync give the same record.
  if (r == 0) recordSync(fd);
  return r;
}

int fdatasync(int fd) {
  using Fn = int (*)(int);
  static auto f = real<Fn>("fdatasync");
  int r = f(fd);
  if (r == 0) recordSync(fd);
  return r;
}

int syncfs(int fd) {
  using Fn = int (*)(int);
  static auto f = real<Fn>("syncfs");
  int r = f(fd);
  // No path check: syncing a filesystem covers the root as well.
  if (r == 0 && on()) {
    std::lock_guard<std::recursive_mutex> g(log().mu);
    emit("Y\n");
  }
  return r;
}

void sync(void) {
  using Fn = void (*)(void);
  static auto f = real<Fn>("sync");
  f();
  if (on()) {
    std::lock_guard<std::recursive_mutex> g(log().mu);
    emit("Y\n");
  }
}

int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static auto f = real<Fn>("rename");
  // Both names and the source inode are taken before the call, because afterwards the source name
  // no longer exists.
  std::string a = on() ? absPath(AT_FDCWD, from) : "", b = on() ? absPath(AT_FDCWD, to) : "";
  unsigned long long ino = on() ? inoAt(a) : 0;
  int r = f(from, to);
  if (r == 0) recordName('R', ino, a, b);
  return r;
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
  using Fn = int (*)(int, const char*, int, const char*);
  static auto f = real<Fn>("renameat");
  std::string a = on() ? absPath(fd1, from) : "", b = on() ? absPath(fd2, to) : "";
  unsigned long long ino = on() ? inoAt(a) : 0;
  int r = f(fd1, from, fd2, to);
  if (r == 0) recordName('R', ino, a, b);
  return r;
}

int link(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static auto f = real<Fn>("link");
  std::string a = on() ? absPath(AT_FDCWD, from) : "", b = on() ? absPath(AT_FDCWD, to) : "";
  int r = f(from, to);
  // The inode is read after the call, from the new name.
  if (r == 0) recordName('L', on() ? inoAt(b) : 0, a, b);
  return r;
}

int unlink(const char* path) {
  using Fn = int (*)(const char*);
  static auto f = real<Fn>("unlink");
  std::string a = on() ? absPath(AT_FDCWD, path) : "";
  // The inode must be read before the name is removed.
  unsigned long long ino = on() ? inoAt(a) : 0;
  int r = f(path);
  if (r == 0) recordName('U', ino, a);
  return r;
}

int unlinkat(int dirfd, const char* path, int flags) {
  using Fn = int (*)(int, const char*, int);
  static auto f = real<Fn>("unlinkat");
  std::string a = on() ? absPath(dirfd, path) : "";
  unsigned long long ino = on() ? inoAt(a) : 0;
  int r = f(dirfd, path, flags);
  // With AT_REMOVEDIR the call removes a directory, so it is recorded as D.
  if (r == 0) recordName((flags & AT_REMOVEDIR) ? 'D' : 'U', ino, a);
  return r;
}

int rmdir(const char* path) {
  using Fn = int (*)(const char*);
  static auto f = real<Fn>("rmdir");
  std::string a = on() ? absPath(AT_FDCWD, path) : "";
  int r = f(path);
  if (r == 0) recordName('D', 0, a);
  return r;
}

int mkdir(const char* path, mode_t mode) {
  using Fn = int (*)(const char*, mode_t);
  static auto f = real<Fn>("mkdir");
  std::string a = on() ? absPath(AT_FDCWD, path) : "";
  int r = f(path, mode);
  // The inode exists only after the directory has been created.
  if (r == 0) recordName('M', on() ? inoAt(a) : 0, a);
  return r;
}

}  // extern "C"
