/*
 * Reads the user base (USERS.BBS records and the USERSIDX.BBS CRC index) and finds the directory
 * holding it. absDir resolves DOS-style configured paths against the volume of other configured
 * paths and the configuration's directory; userDir picks, among those candidates, the one whose
 * users.bbs is largest. UserBase::check loads both files and builds a CRC lookup and a folded-name
 * lookup, skipping the reload while neither file's stat has changed. Search runs check only on its
 * first call, then tries index hits before the name lookup.
 */
#include "bbs/userbase.h"

#include <algorithm>
#include <cctype>

#include "base/codec.h"
#include "base/crc.h"
#include "base/text.h"
#include "bbs/records.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/system.h"

namespace quorvin::bbs::userbase {

namespace {

// A USERS.BBS record (its offsets are listed in userbase.h).
constexpr auto kUserFields = [](auto& io, auto& u) {
  // The same lambda drives both DecodeRecord and EncodeRecord, so the order of these calls is the
  // record layout in both directions.
  io.Str(35, u.Name);
  io.Str(25, u.Location);
  for (auto* s : {&u.Organisation, &u.Address1, &u.Address2, &u.Address3}) io.Str(50, *s);
  io.Str(35, u.Handle);
  io.Str(80, u.Comment);
  io.Field(u.PasswordCRC);
  io.Str(15, u.DataPhone);
  io.Str(15, u.VoicePhone);
  io.Str(5, u.LastTime);
  io.Str(8, u.LastDate);
  io.Fields(u.Attribute, u.Attribute2, u.Flags, u.Credit, u.Pending, u.MsgsPosted, u.Security, u.LastRead, u.NoCalls,
            u.Uploads, u.Downloads, u.UploadsK, u.DownloadsK, u.TodayK, u.Elapsed, u.ScreenLength, u.LastPwdChange,
            u.Group);
  for (auto& c : u.Combined) io.Field(c);
  for (auto* s : {&u.FirstDate, &u.BirthDate, &u.SubDate}) io.Str(8, *s);
  io.Fields(u.ScreenWidth, u.Language, u.DateFormat);
  io.Str(35, u.ForwardTo);
  io.Fields(u.MsgArea, u.FileArea, u.DefaultProto, u.FileGroup, u.LastDOBCheck, u.Sex, u.XIRecord, u.MsgGroup,
            u.Attribute3);
  io.Str(15, u.Password);
};

constexpr auto kUsersIdxFields = [](auto& io, auto& x) { io.Fields(x.NameCRC32, x.HandleCRC32); };

}  // namespace

UsersIdx ParseUsersIdx(std::string_view b) { return base::DecodeRecord<UsersIdx>(b, kUsersIdxFields); }

User ParseUser(std::string_view b, std::int32_t rec) {
  User u = base::DecodeRecord<User>(b, kUserFields);
  u.Record = rec;
  // A stored zero screen length or width is read as 25 lines or 80 columns; rec becomes the user's
  // Record.
  if (u.ScreenLength == 0) u.ScreenLength = 25;
  if (u.ScreenWidth == 0) u.ScreenWidth = 80;
  return u;
}

std::string EncodeUser(const User& u) { return base::EncodeRecord(u, UserSize, kUserFields); }

std::string EncodeUsersIdx(const User& u) {
  // Search hashes the folded query with the same base::RA(..., true) call, so an entry hits only
  // when both hashes agree, and each hit is still checked against the record.
  return base::EncodeRecord(UsersIdx{base::RA(u.Name, true), base::RA(u.Handle, true)}, UsersIdxSize,
                            kUsersIdxFields);
}

// Both sides of every name comparison and every byName_ key go through this fold.
std::string foldName(std::string_view s) { return base::NoDoubleSpace(base::UpCase(base::Trim(s))); }

namespace {

using platform::HasDrive;
using platform::IsSep;

// Trimmed, with '\' for every separator and no trailing separator.
std::string cleanDir(std::string_view p) {
  std::string s = platform::StripTrailingSeps(base::Trim(p));
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// A path from the root of the current drive with no drive named: "\BBS",
// but neither "\\server\share" nor "C:\BBS".
bool isDriveRootRel(std::string_view p) {
  // A lone separator, the root of the current drive, also counts.
  return !p.empty() && IsSep(p[0]) && (p.size() == 1 || !IsSep(p[1]));
}

// Two separators and then a name: "\\host" qualifies, "\\\x" does not.
bool isUNC(std::string_view p) { return p.size() >= 3 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2]); }

// A drive path counts only with a separator right after its first two characters; UNC paths always
// count.
bool isAbsolute(std::string_view p) { return (HasDrive(p) && p.size() >= 3 && IsSep(p[2])) || isUNC(p); }

// "C:" of a path on a drive, "\\host\share" of a network path, else "".
std::string volumeName(std::string_view path) {
  std::string p = cleanDir(path);
  if (HasDrive(p)) return p.substr(0, 2);
  if (!isUNC(p)) return "";
  // For "\\host\share\dir", host_end is 6 and share_end 12, giving "\\host\share"; "\\host" alone
  // has no share and gives "", and "\\host\share" keeps the whole string.
  std::size_t host_end = p.find('\\', 2);
  if (host_end == std::string::npos || host_end == 2) return "";
  std::size_t share_end = p.find('\\', host_end + 1);
  if (share_end == host_end + 1) return "";
  return p.substr(0, share_end);
}

std::string volumeHint(const GlobalCfg& g) {
  // The first configured path that names a volume wins; the working directory is the last resort.
  for (const std::string* p : {&g.CfgPath, &g.RaConfig.SysPath, &g.RaConfig.MsgBasePath}) {
    std::string v = volumeName(*p);
    if (!v.empty()) return v;
  }
  return volumeName(platform::Cwd());
}

std::string withVolume(const GlobalCfg& g, std::string_view path) {
  std::string p = cleanDir(path);
  // With hint "C:", "\BBS" becomes "C:\BBS"; any other path comes back only cleaned.
  if (!p.empty() && isDriveRootRel(p)) {
    std::string hint = volumeHint(g);
    if (!hint.empty()) return hint + p;
  }
  return p;
}

// Dropping separators at both ends lets "\BBS\" and "BBS" compare equal in suffixAfter.
std::string stripSeps(std::string s) {
  std::size_t b = 0;
  while (b < s.size() && s[b] == '\\') ++b;
  s.erase(0, b);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

// What follows prefix in p, when p lies below it; p itself when it does not;
// "" when they are the same directory.
std::string suffixAfter(std::string_view p, std::string_view prefix) {
  std::string a = stripSeps(cleanDir(p)), b = stripSeps(cleanDir(prefix));
  if (a.empty()) return "";
  if (b.empty()) return a;
  if (base::EqualFold(a, b)) return "";
  // The appended '\' keeps "\BBS2" from matching prefix "\BBS": "\BBS\MSG" after "\BBS" gives
  // "MSG", compared without ASCII case.
  std::string la = base::AsciiLower(a), lb = base::AsciiLower(b) + "\\";
  if (la.starts_with(lb)) return a.substr(lb.size());
  return a;
}

bool dirExists(std::string_view p) {
  // A Stat failure of any kind counts as absent.
  auto st = platform::Stat(p);
  return st && st->is_dir;
}

bool fileExists(std::string_view p) {
  auto st = platform::Stat(p);
  return st && !st->is_dir;
}

bool usable(std::string_view dir) { return dirExists(dir) || fileExists(platform::Join(dir, "users.bbs")); }

Result<std::optional<User>> readAt(const std::string& path, std::int32_t rec) {
  // A negative position, a missing file and a record cut short all read as no user; only a failed
  // open or read is an error.
  if (rec < 0) return std::optional<User>();
  auto f = platform::OpenIfPresent(path);
  if (!f) return Fail(f.error());
  if (!*f) return std::optional<User>();
  // The offset is computed in 64 bits, so a large record number cannot overflow the 32-bit
  // position.
  auto b = (*f)->ReadAt(static_cast<std::uint64_t>(rec) * UserSize, UserSize);
  if (!b) return Fail(platform::ReadError(path, b.error()));
  if (b->size() != UserSize) return std::optional<User>();
  return std::optional<User>(ParseUser(*b, rec));
}

bool nameMatches(const User& u, const std::string& q) { return foldName(u.Name) == q || foldName(u.Handle) == q; }

}  // namespace

std::string absDir(const GlobalCfg& g, std::string_view path) {
  std::string p = cleanDir(path);
  // Empty and absolute paths are only cleaned.
  if (p.empty() || isAbsolute(p)) return p;
  const std::string& cfg = g.CfgPath;
  // A drive-root path is tried first on the hinted volume; if that is not usable, its part below
  // SysPath and then its last component are tried below the configuration's directory, and the
  // volume form is returned when none is usable.
  if (isDriveRootRel(p)) {
    std::string t = withVolume(g, p);
    if (usable(t)) return t;
    if (!cfg.empty()) {
      std::string c = platform::DirName(cfg);
      std::string s = suffixAfter(p, g.RaConfig.SysPath);
      if (!s.empty()) {
        std::string cand = platform::Join(c, s);
        if (usable(cand)) return cand;
      }
      std::string cand = platform::Join(c, platform::BaseName(p));
      if (usable(cand)) return cand;
    }
    return t;
  }
  // A relative path is joined to SysPath, itself put on the hinted volume or below the
  // configuration's directory as needed; with no configuration, a relative SysPath is used as it
  // stands.
  std::string base = cleanDir(g.RaConfig.SysPath);
  if (isDriveRootRel(base)) base = withVolume(g, base);
  if (base.empty() && !cfg.empty()) base = platform::DirName(cfg);
  if (!base.empty() && !isAbsolute(base) && !isDriveRootRel(base) && !cfg.empty())
    base = platform::Join(platform::DirName(cfg), base);
  // With no base at all the path stays relative to the working directory.
  if (base.empty()) return p;
  return platform::Join(base, p);
}

std::vector<std::string> userDirs(const GlobalCfg& g) {
  std::vector<std::string> dirs;
  // Empty and case-insensitively repeated directories are skipped, and the order here decides the
  // fallback when no users.bbs exists.
  auto add = [&](const std::string& d) {
    if (d.empty()) return;
    for (const auto& have : dirs)
      if (base::EqualFold(have, d)) return;
    dirs.push_back(d);
  };
  add(absDir(g, g.RaConfig.MsgBasePath));
  add(absDir(g, g.RaConfig.SysPath));
  if (!g.CfgPath.empty()) add(absDir(g, platform::DirName(g.CfgPath)));
  return dirs;
}

std::string userDir(const GlobalCfg& g) {
  auto dirs = userDirs(g);
  if (dirs.empty()) return "";
  const std::string* best = nullptr;
  std::uint64_t best_size = 0;
  for (const auto& d : dirs) {
    auto st = platform::Stat(platform::Join(d, "users.bbs"));
    if (!st || st->is_dir) continue;
    // The strict comparison keeps the earlier directory on equal sizes; a directory named
    // users.bbs is passed over.
    if (!best || st->size > best_size) {
      best = &d;
      best_size = st->size;
    }
  }
  return best ? *best : dirs.front();
}

std::string Path(const GlobalCfg& g, std::string_view name) {
  std::string dir = userDir(g);
  return dir.empty() ? std::string(name) : platform::Join(dir, name);
}

Result<std::optional<User>> Read(const GlobalCfg& g, std::int32_t rec) {
  return readAt(Path(g, "users.bbs"), rec);
}

Result<std::optional<User>> Search(const GlobalCfg& g, std::string_view name) { return UserBase(g).Search(name); }

bool UserBase::Seen::operator==(const Seen& o) const {
  // Two absent files are equal whatever their info; present ones also compare device and inode, so
  // a file replaced with the same size and time still counts as changed.
  return present == o.present && (!present || (info.size == o.info.size && info.mtime_ns == o.info.mtime_ns &&
                                               info.dev == o.info.dev && info.ino == o.info.ino));
}

Status UserBase::check() {
  // The directory is chosen once per UserBase, so a users.bbs that later grows elsewhere is not
  // followed.
  if (!chosen_) {
    dir_ = userDir(g_);
    chosen_ = true;
  }
  auto join = [&](std::string_view n) { return dir_.empty() ? std::string(n) : platform::Join(dir_, n); };
  const std::string users = join("users.bbs"), index = join("usersidx.bbs");
  // A file that cannot be asked about counts as changed: reading it tells.
  auto seen = [](const std::string& path) -> std::optional<Seen> {
    auto st = platform::Stat(path);
    if (st) return Seen{true, *st};
    if (st.error().is_not_found()) return Seen{};
    return std::nullopt;
  };
  std::optional<Seen> u = seen(users), x = seen(index);
  // The cache is reused only when both stats succeeded and match what was last loaded.
  if (loaded_ && u && x && *u == usersSeen_ && *x == idxSeen_) return Ok();

  // Cleared first so that a failure below leaves the next check reloading.
  loaded_ = false;
  auto idx = LoadRecords<UsersIdx>(index, UsersIdxSize, [](std::string_view b, std::size_t) { return ParseUsersIdx(b); });
  if (!idx) return Fail(idx.error());
  auto bytes = platform::ReadIfPresent(users);
  if (!bytes) return Fail(bytes.error());
  users_ = *bytes ? std::move(**bytes) : std::string();
  // A trailing partial record is dropped, so every index below addresses a whole record.
  users_.resize(users_.size() / UserSize * UserSize);
  byCrc_.clear();
  byName_.clear();
  for (std::size_t i = 0; i < idx->size(); ++i) {
    const UsersIdx& e = (*idx)[i];
    byCrc_[e.NameCRC32].push_back(i);
    // A position is listed once when its name and handle share a CRC.
    if (e.HandleCRC32 != e.NameCRC32) byCrc_[e.HandleCRC32].push_back(i);
  }
  for (std::size_t i = 0, n = users_.size() / UserSize; i < n; ++i) {
    User r = ParseUser(std::string_view(users_).substr(i * UserSize, UserSize), static_cast<std::int32_t>(i));
    // Deleted records are left out of the name lookup; an empty handle adds an empty key, which
    // Search never asks for since it rejects empty queries.
    if (r.Deleted()) continue;
    byName_.emplace(foldName(r.Name), i);
    byName_.emplace(foldName(r.Handle), i);
  }
  // What was read is what these described (a file changed in between is
  // read again at the next check).
  usersSeen_ = u.value_or(Seen{true, {}});
  idxSeen_ = x.value_or(Seen{true, {}});
  loaded_ = true;
  return Ok();
}

Result<std::optional<User>> UserBase::Search(std::string_view name) {
  std::string q = foldName(name);
  // A query that folds to nothing finds no user without reading any file.
  if (q.empty()) return std::optional<User>();
  // check runs on the first Search only; later Searches on this object use the loaded data even if
  // the files change.
  if (!checked_) {
    if (Status s = check(); !s) return Fail(s.error());
    checked_ = true;
  }
  auto record = [&](std::size_t i) {
    return ParseUser(std::string_view(users_).substr(i * UserSize, UserSize), static_cast<std::int32_t>(i));
  };
  // The index is a shortcut only: every hit is confirmed against its record
  // (one past the end of USERS.BBS is passed over), and whatever it misses
  // is found by the full walk.
  if (auto hits = byCrc_.find(base::RA(q, true)); hits != byCrc_.end())
    for (std::size_t i : hits->second) {
      if ((i + 1) * UserSize > users_.size()) continue;
      User u = record(i);
      if (!u.Deleted() && nameMatches(u, q)) return std::optional<User>(std::move(u));
    }
  // The name lookup catches users the index lacks, has wrong or points past the records.
  if (auto first = byName_.find(q); first != byName_.end()) return std::optional<User>(record(first->second));
  return std::optional<User>();
}

}  // namespace quorvin::bbs::userbase
