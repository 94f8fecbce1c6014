#include "platform/path_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"

namespace quorvin::platform {

namespace {

using DirId = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// The names of one directory, grouped by their ASCII lower case: a lookup
// wants either the name as written or the first name (in byte order, the
// order the uncached lookup sorts by) of the same group.
struct Names {
  std::unordered_map<std::string, std::set<std::string>> by_fold;

  bool Has(const std::string& name) const {
    auto it = by_fold.find(base::AsciiLower(name));
    return it != by_fold.end() && it->second.contains(name);
  }
  const std::string* FirstFold(const std::string& name) const {
    auto it = by_fold.find(base::AsciiLower(name));
    return it == by_fold.end() || it->second.empty() ? nullptr : &*it->second.begin();
  }
  void Add(std::string_view name) { by_fold[base::AsciiLower(name)].emplace(name); }
  void Erase(std::string_view name) {
    auto it = by_fold.find(base::AsciiLower(name));
    if (it == by_fold.end()) return;
    it->second.erase(std::string(name));
    if (it->second.empty()) by_fold.erase(it);
  }
};

// The directory part of a native path as the lookup names directories ("."
// for a bare name, "/" for one in the root) and the last component; trailing
// separators do not count.
std::pair<std::string, std::string> SplitNative(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::size_t i = p.rfind('/');
  if (i == std::string::npos) return {".", p};
  if (i == 0) return {"/", p.substr(1)};
  return {p.substr(0, i), p.substr(i + 1)};
}

bool LExists(const std::string& native) {
  struct stat st;
  return ::lstat(native.c_str(), &st) == 0;
}

}  // namespace

struct PathCache::State {
  std::mutex mu;
  // Directories as the lookup spelled them, and the names of each by its
  // identity: every spelling of one directory shares one set of names.
  std::unordered_map<std::string, DirId> ids;
  std::map<DirId, Names> names;
  std::uint64_t listings = 0;

  void Clear() {
    ids.clear();
    names.clear();
  }

  // The names of the directory `dir`, read once; null when it cannot be
  // opened or read (then nothing is remembered of it).
  Names* Of(const std::string& dir) {
    if (auto it = ids.find(dir); it != ids.end()) {
      if (auto n = names.find(it->second); n != names.end()) return &n->second;
      ids.erase(it);
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return nullptr;
    }
    const DirId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    if (auto n = names.find(id); n != names.end()) {
      ::close(fd);
      ids.emplace(dir, id);
      return &n->second;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return nullptr;
    }
    ++listings;
    Names read;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") read.Add(n);
    }
    const bool failed = errno != 0;
    ::closedir(d);
    if (failed) return nullptr;
    ids.emplace(dir, id);
    return &names.emplace(id, std::move(read)).first->second;
  }

  // The names of `dir` when they are remembered under this spelling or,
  // failing that, under its identity; null when nothing is remembered of
  // it (so nothing needs to change).
  Names* Known(const std::string& dir) {
    if (auto it = ids.find(dir); it != ids.end())
      if (auto n = names.find(it->second); n != names.end()) return &n->second;
    if (names.empty()) return nullptr;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return nullptr;
    auto n = names.find({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    return n == names.end() ? nullptr : &n->second;
  }
};

namespace {

std::atomic<PathCache::State*> g_current{nullptr};

// The current cache's state, locked; null without one.
struct Locked {
  PathCache::State* s = g_current.load(std::memory_order_acquire);
  std::unique_lock<std::mutex> lock = s ? std::unique_lock<std::mutex>(s->mu) : std::unique_lock<std::mutex>();
  explicit operator bool() const { return s != nullptr; }
  PathCache::State* operator->() const { return s; }
};

// Scopes nest: the one made before comes back when a scope ends.
std::atomic<PathCache*> g_scope{nullptr};

}  // namespace

PathCache::PathCache() : state_(std::make_unique<State>()), before_(g_scope.exchange(this)) {
  g_current.store(state_.get(), std::memory_order_release);
}

PathCache::~PathCache() {
  g_scope.store(before_);
  g_current.store(before_ ? before_->state_.get() : nullptr, std::memory_order_release);
  // Whatever the outer scope remembered may have changed meanwhile.
  if (before_) {
    std::lock_guard<std::mutex> l(before_->state_->mu);
    before_->state_->Clear();
  }
}

std::uint64_t PathCache::listings() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->listings;
}

namespace path_cache {

bool Active() { return static_cast<bool>(Locked()); }

Lookup Look(const std::string& dir, const std::string& name) {
  Locked c;
  if (!c) return {};
  Names* names = c->Of(dir);
  if (!names) return {};  // a directory that cannot be read: asked of the system, as uncached
  Lookup l;
  l.known = true;
  l.present = names->Has(name);
  if (!l.present)
    if (const std::string* m = names->FirstFold(name)) l.match = *m;
  return l;
}

void Created(const std::string& native) {
  Locked c;
  if (!c) return;
  auto [dir, name] = SplitNative(native);
  if (Names* n = c->Known(dir)) n->Add(name);
}

void DirMade(const std::string& native) {
  Locked c;
  if (!c) return;
  auto [dir, name] = SplitNative(native);
  if (Names* n = c->Known(dir)) n->Add(name);
  // Nothing below a new directory can be known yet; a spelling through
  // it remembered from before (of a directory removed meanwhile) goes.
  std::string below = native;
  while (below.size() > 1 && below.back() == '/') below.pop_back();
  for (auto it = c->ids.begin(); it != c->ids.end();) {
    const std::string& k = it->first;
    bool under = k == below || (k.size() > below.size() && k.starts_with(below) && k[below.size()] == '/');
    it = under ? c->ids.erase(it) : std::next(it);
  }
}

void Removed(const std::string& native, bool was_dir) {
  Locked c;
  if (!c) return;
  if (was_dir) {
    // Its identity may be given to a directory made later: forget all.
    c->Clear();
    return;
  }
  auto [dir, name] = SplitNative(native);
  if (Names* n = c->Known(dir)) n->Erase(name);
}

void Renamed(const std::string& from, const std::string& to) {
  Locked c;
  if (!c) return;
  struct stat st;
  if (::lstat(to.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    // A directory moved: every spelling through it changed meaning.
    c->Clear();
    return;
  }
  auto [to_dir, to_name] = SplitNative(to);
  if (Names* n = c->Known(to_dir)) n->Add(to_name);
  // A rename between two names of one file leaves both.
  if (!LExists(from)) {
    auto [from_dir, from_name] = SplitNative(from);
    if (Names* n = c->Known(from_dir)) n->Erase(from_name);
  }
}

void CreatedIn(std::uint64_t dev, std::uint64_t ino, std::string_view name) {
  Locked c;
  if (!c) return;
  if (auto n = c->names.find({dev, ino}); n != c->names.end()) n->second.Add(name);
}

void RemovedIn(std::uint64_t dev, std::uint64_t ino, std::string_view name) {
  Locked c;
  if (!c) return;
  if (auto n = c->names.find({dev, ino}); n != c->names.end()) n->second.Erase(name);
}

}  // namespace path_cache
}  // namespace quorvin::platform
