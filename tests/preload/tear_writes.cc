// Loaded into the real binary by kill tests (LD_PRELOAD): kills the process
// with SIGKILL at a chosen write, the way a scheduler, the OOM killer or a
// power cut would stop it, but at a moment the test picks.
//
//   QUORVIN_TEAR=<path part>:<n>:<how>[:<seed>]
//
// counts the write(), pwrite() and pwrite64() calls on files whose path
// contains <path part> (every file when it is empty) and, at the n-th one:
//   before  kills the process before anything of it is written;
//   after   lets it write everything, then kills;
//   tear    writes only the part up to a page boundary of the file that
//           the seed picks (the kernel copies a write page by page, so
//           that is where a kill can cut it; nothing when the write lies
//           within one page), then kills.
// Without the variable every call goes straight through.
#include <dlfcn.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);

struct Plan {
  bool on = false;
  std::string part;
  long n = 0;
  std::string how;
  unsigned long seed = 0;
  long seen = 0;
};

Plan& plan() {
  static Plan p = [] {
    Plan q;
    const char* v = std::getenv("QUORVIN_TEAR");
    if (!v) return q;
    std::string s = v;
    std::size_t a = s.find(':');
    std::size_t b = a == std::string::npos ? a : s.find(':', a + 1);
    if (b == std::string::npos) return q;
    std::size_t c = s.find(':', b + 1);
    q.part = s.substr(0, a);
    q.n = std::atol(s.substr(a + 1, b - a - 1).c_str());
    q.how = s.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
    if (c != std::string::npos) q.seed = std::strtoul(s.substr(c + 1).c_str(), nullptr, 10);
    q.on = q.n > 0;
    return q;
  }();
  return p;
}

bool matches(int fd) {
  const Plan& p = plan();
  if (p.part.empty()) return true;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t len = ::readlink(link, target, sizeof target - 1);
  if (len <= 0) return false;
  target[len] = '\0';
  return std::strstr(target, p.part.c_str()) != nullptr;
}

// True when this call is the one to act on.
bool chosen(int fd) {
  Plan& p = plan();
  if (!p.on || !matches(fd)) return false;
  return ++p.seen == p.n;
}

// How many bytes of a write of n bytes at file offset off get written.
std::size_t keep(off_t off, std::size_t n) {
  const Plan& p = plan();
  if (p.how == "after") return n;
  if (p.how != "tear") return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::size_t cuts = 1;  // 0 and every page boundary inside the write
  std::size_t first = static_cast<std::size_t>(page - off % page);
  if (first < n) cuts += 1 + (n - first - 1) / static_cast<std::size_t>(page);
  std::size_t pick = p.seed % cuts;
  return pick == 0 ? 0 : first + (pick - 1) * static_cast<std::size_t>(page);
}

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = reinterpret_cast<WriteFn>(::dlsym(RTLD_NEXT, "write"));
  if (!chosen(fd)) return real(fd, buf, n);
  off_t off = ::lseek(fd, 0, SEEK_CUR);
  std::size_t k = keep(off < 0 ? 0 : off, n);
  if (k > 0) real(fd, buf, k);
  die();
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  static auto real = reinterpret_cast<PwriteFn>(::dlsym(RTLD_NEXT, "pwrite"));
  if (!chosen(fd)) return real(fd, buf, n, off);
  std::size_t k = keep(off, n);
  if (k > 0) real(fd, buf, k, off);
  die();
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  static auto real = reinterpret_cast<PwriteFn>(::dlsym(RTLD_NEXT, "pwrite64"));
  if (!chosen(fd)) return real(fd, buf, n, off);
  std::size_t k = keep(off, n);
  if (k > 0) real(fd, buf, k, off);
  die();
}

}  // extern "C"
