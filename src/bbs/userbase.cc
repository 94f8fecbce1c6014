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

using base::Buf;
using base::Writer;

UsersIdx ParseUsersIdx(std::string_view b) {
  Buf r = base::NewBuf(b);
  UsersIdx x;
  x.NameCRC32 = r.I32();
  x.HandleCRC32 = r.I32();
  return x;
}

User ParseUser(std::string_view b, std::int32_t rec) {
  Buf r = base::NewBuf(b);
  User u;
  u.Name = r.PString(35);
  u.Location = r.PString(25);
  u.Organisation = r.PString(50);
  u.Address1 = r.PString(50);
  u.Address2 = r.PString(50);
  u.Address3 = r.PString(50);
  u.Handle = r.PString(35);
  u.Comment = r.PString(80);
  u.PasswordCRC = r.I32();
  u.DataPhone = r.PString(15);
  u.VoicePhone = r.PString(15);
  u.LastTime = r.PString(5);
  u.LastDate = r.PString(8);
  u.Attribute = r.U8();
  u.Attribute2 = r.U8();
  u.Flags = r.Flags();
  u.Credit = r.I32();
  u.Pending = r.I32();
  u.MsgsPosted = r.U16();
  u.Security = r.U16();
  u.LastRead = r.I32();
  u.NoCalls = r.I32();
  u.Uploads = r.I32();
  u.Downloads = r.I32();
  u.UploadsK = r.I32();
  u.DownloadsK = r.I32();
  u.TodayK = r.I32();
  u.Elapsed = r.I16();
  u.ScreenLength = r.U16();
  u.LastPwdChange = r.U8();
  u.Group = r.U16();
  for (auto& c : u.Combined) c = r.U16();
  u.FirstDate = r.PString(8);
  u.BirthDate = r.PString(8);
  u.SubDate = r.PString(8);
  u.ScreenWidth = r.U8();
  u.Language = r.U8();
  u.DateFormat = r.U8();
  u.ForwardTo = r.PString(35);
  u.MsgArea = r.U16();
  u.FileArea = r.U16();
  u.DefaultProto = r.U8();
  u.FileGroup = r.U16();
  u.LastDOBCheck = r.U8();
  u.Sex = r.U8();
  u.XIRecord = r.I32();
  u.MsgGroup = r.U16();
  u.Attribute3 = r.U8();
  u.Password = r.PString(15);
  u.Record = rec;
  if (u.ScreenLength == 0) u.ScreenLength = 25;
  if (u.ScreenWidth == 0) u.ScreenWidth = 80;
  return u;
}

std::string EncodeUser(const User& u) {
  Writer w;
  w.PString(35, u.Name);
  w.PString(25, u.Location);
  w.PString(50, u.Organisation);
  w.PString(50, u.Address1);
  w.PString(50, u.Address2);
  w.PString(50, u.Address3);
  w.PString(35, u.Handle);
  w.PString(80, u.Comment);
  w.I32(u.PasswordCRC);
  w.PString(15, u.DataPhone);
  w.PString(15, u.VoicePhone);
  w.PString(5, u.LastTime);
  w.PString(8, u.LastDate);
  w.U8(u.Attribute);
  w.U8(u.Attribute2);
  for (auto f : u.Flags) w.U8(f);
  w.I32(u.Credit);
  w.I32(u.Pending);
  w.U16(u.MsgsPosted);
  w.U16(u.Security);
  w.I32(u.LastRead);
  w.I32(u.NoCalls);
  w.I32(u.Uploads);
  w.I32(u.Downloads);
  w.I32(u.UploadsK);
  w.I32(u.DownloadsK);
  w.I32(u.TodayK);
  w.U16(static_cast<std::uint16_t>(u.Elapsed));
  w.U16(u.ScreenLength);
  w.U8(u.LastPwdChange);
  w.U16(u.Group);
  for (auto c : u.Combined) w.U16(c);
  w.PString(8, u.FirstDate);
  w.PString(8, u.BirthDate);
  w.PString(8, u.SubDate);
  w.U8(u.ScreenWidth);
  w.U8(u.Language);
  w.U8(u.DateFormat);
  w.PString(35, u.ForwardTo);
  w.U16(u.MsgArea);
  w.U16(u.FileArea);
  w.U8(u.DefaultProto);
  w.U16(u.FileGroup);
  w.U8(u.LastDOBCheck);
  w.U8(u.Sex);
  w.I32(u.XIRecord);
  w.U16(u.MsgGroup);
  w.U8(u.Attribute3);
  w.PString(15, u.Password);
  w.Pad(UserSize);
  return w.B;
}

std::string EncodeUsersIdx(const User& u) {
  Writer w;
  w.I32(base::RA(u.Name, true));
  w.I32(base::RA(u.Handle, true));
  return w.B;
}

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
  return !p.empty() && IsSep(p[0]) && (p.size() == 1 || !IsSep(p[1]));
}

bool isUNC(std::string_view p) { return p.size() >= 3 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2]); }

bool isAbsolute(std::string_view p) { return (HasDrive(p) && p.size() >= 3 && IsSep(p[2])) || isUNC(p); }

// "C:" of a path on a drive, "\\host\share" of a network path, else "".
std::string volumeName(std::string_view path) {
  std::string p = cleanDir(path);
  if (HasDrive(p)) return p.substr(0, 2);
  if (!isUNC(p)) return "";
  std::size_t host_end = p.find('\\', 2);
  if (host_end == std::string::npos || host_end == 2) return "";
  std::size_t share_end = p.find('\\', host_end + 1);
  if (share_end == host_end + 1) return "";
  return p.substr(0, share_end);
}

std::string volumeHint(const GlobalCfg& g) {
  for (const std::string* p : {&g.CfgPath, &g.RaConfig.SysPath, &g.RaConfig.MsgBasePath}) {
    std::string v = volumeName(*p);
    if (!v.empty()) return v;
  }
  return volumeName(platform::Cwd());
}

std::string withVolume(const GlobalCfg& g, std::string_view path) {
  std::string p = cleanDir(path);
  if (!p.empty() && isDriveRootRel(p)) {
    std::string hint = volumeHint(g);
    if (!hint.empty()) return hint + p;
  }
  return p;
}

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
  std::string la = base::AsciiLower(a), lb = base::AsciiLower(b) + "\\";
  if (la.starts_with(lb)) return a.substr(lb.size());
  return a;
}

bool dirExists(std::string_view p) {
  auto st = platform::Stat(p);
  return st && st->is_dir;
}

bool fileExists(std::string_view p) {
  auto st = platform::Stat(p);
  return st && !st->is_dir;
}

bool usable(std::string_view dir) { return dirExists(dir) || fileExists(platform::Join(dir, "users.bbs")); }

Result<std::optional<User>> readAt(const std::string& path, std::int32_t rec) {
  if (rec < 0) return std::optional<User>();
  auto f = platform::OpenIfPresent(path);
  if (!f) return Fail(f.error());
  if (!*f) return std::optional<User>();
  auto b = (*f)->ReadAt(static_cast<std::uint64_t>(rec) * UserSize, UserSize);
  if (!b) return Fail(platform::ReadError(path, b.error()));
  if (b->size() != UserSize) return std::optional<User>();
  return std::optional<User>(ParseUser(*b, rec));
}

bool nameMatches(const User& u, const std::string& q) { return foldName(u.Name) == q || foldName(u.Handle) == q; }

}  // namespace

std::string absDir(const GlobalCfg& g, std::string_view path) {
  std::string p = cleanDir(path);
  if (p.empty() || isAbsolute(p)) return p;
  const std::string& cfg = g.CfgPath;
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
  std::string base = cleanDir(g.RaConfig.SysPath);
  if (isDriveRootRel(base)) base = withVolume(g, base);
  if (base.empty() && !cfg.empty()) base = platform::DirName(cfg);
  if (!base.empty() && !isAbsolute(base) && !isDriveRootRel(base) && !cfg.empty())
    base = platform::Join(platform::DirName(cfg), base);
  if (base.empty()) return p;
  return platform::Join(base, p);
}

std::vector<std::string> userDirs(const GlobalCfg& g) {
  std::vector<std::string> dirs;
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

Result<std::optional<User>> Search(const GlobalCfg& g, std::string_view name) {
  std::string q = foldName(name);
  if (q.empty()) return std::optional<User>();
  std::int32_t c = base::RA(q, true);
  std::string dir = userDir(g);
  auto join = [&](std::string_view n) { return dir.empty() ? std::string(n) : platform::Join(dir, n); };
  std::string users = join("users.bbs");

  // The index is a shortcut only: every hit is confirmed against its record,
  // and whatever it misses is found by the full walk below.
  auto idx = LoadRecords<UsersIdx>(join("usersidx.bbs"), UsersIdxSize,
                                   [](std::string_view b, std::size_t) { return ParseUsersIdx(b); });
  if (!idx) return Fail(idx.error());
  for (std::size_t i = 0; i < idx->size(); ++i) {
    const UsersIdx& x = (*idx)[i];
    if (x.NameCRC32 != c && x.HandleCRC32 != c) continue;
    auto u = readAt(users, static_cast<std::int32_t>(i));
    if (!u) return Fail(u.error());
    if (*u && !(*u)->Deleted() && nameMatches(**u, q)) return u;
  }
  std::optional<User> found;
  auto walked = VisitRecords(users, UserSize, [&](std::string_view b, std::size_t i) {
    User u = ParseUser(b, static_cast<std::int32_t>(i));
    if (u.Deleted() || !nameMatches(u, q)) return false;
    found = std::move(u);
    return true;
  });
  if (!walked) return Fail(walked.error());
  return found;
}

}  // namespace quorvin::bbs::userbase
