#include "bbs/files.h"

#include <fmt/format.h>

#include "base/codec.h"
#include "base/text.h"
#include "bbs/records.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace quorvin::bbs::files {

using base::Buf;
using base::Writer;

namespace {

// dir joined with name; "" when dir is empty (an area without a directory
// names no place to look).
std::string JoinIn(const std::string& dir, const std::string& name) {
  if (base::Trim(dir).empty()) return "";
  return platform::Join(dir, name);
}

}  // namespace

FilesArea ParseFilesArea(std::string_view b) {
  FilesArea a;
  Buf r = base::NewBuf(b);
  a.AreaNum = r.U16();
  r.Skip(2);
  a.Name = r.PString(40);
  a.Attrib = r.U8();
  a.FilePath = r.PString(40);
  a.KillDaysDL = r.U16();
  a.KillDaysFD = r.U16();
  a.Password = r.PString(15);
  a.MoveArea = r.U16();
  a.Age = r.U8();
  a.ConvertExt = r.U8();
  a.Group = r.U16();
  a.Attrib2 = r.U8();
  a.DefCost = r.U16();
  a.UploadArea = r.U16();
  a.UploadSecurity = r.U16();
  r.Skip(8);
  a.Security = r.U16();
  r.Skip(8);
  a.ListSecurity = r.U16();
  r.Skip(8);
  for (auto& g : a.AltGroup) g = r.U16();
  a.Device = r.U8();
  return a;
}

std::string EncodeFilesArea(const FilesArea& a) {
  Writer w;
  w.U16(a.AreaNum);
  w.U16(0);
  w.PString(40, a.Name);
  w.U8(a.Attrib);
  w.PString(40, a.FilePath);
  w.U16(a.KillDaysDL);
  w.U16(a.KillDaysFD);
  w.PString(15, a.Password);
  w.U16(a.MoveArea);
  w.U8(a.Age);
  w.U8(a.ConvertExt);
  w.U16(a.Group);
  w.U8(a.Attrib2);
  w.U16(a.DefCost);
  w.U16(a.UploadArea);
  w.U16(a.UploadSecurity);
  w.Pad(128);
  w.U16(a.Security);
  w.Pad(138);
  w.U16(a.ListSecurity);
  w.Pad(148);
  for (auto g : a.AltGroup) w.U16(g);
  w.U8(a.Device);
  w.Pad(FilesAreaSize);
  return w.B;
}

std::string AreasPath(const GlobalCfg& g) {
  std::string p = platform::Join(g.RaConfig.SysPath, "files.ra");
  if (platform::Exists(p)) return p;
  return platform::Join(g.RaConfig.SysPath, "FILES.RA");
}

Result<std::vector<FilesArea>> LoadAll(const GlobalCfg& g) {
  return LoadRecords<FilesArea>(AreasPath(g), FilesAreaSize,
                                [](std::string_view b, std::size_t) { return ParseFilesArea(b); });
}

std::optional<FilesArea> FindArea(const std::vector<FilesArea>& areas, std::int64_t num) {
  auto want = static_cast<std::uint16_t>(static_cast<std::uint64_t>(num) & 0xFFFF);
  for (const auto& a : areas)
    if (a.AreaNum == want) return a;
  if (num >= 1 && static_cast<std::uint64_t>(num) <= areas.size()) return areas[static_cast<std::size_t>(num - 1)];
  return std::nullopt;
}

std::string FileBase(const GlobalCfg& g) {
  std::string b = platform::StripTrailingSeps(g.RaConfig.FileBase);
  if (!b.empty()) return b;
  return platform::Join(g.RaConfig.SysPath, "filebase");
}

std::string FDBPath(const GlobalCfg& g, std::string_view kind, std::uint16_t area) {
  std::string k = base::AsciiLower(kind);
  return platform::Join(platform::Join(FileBase(g), k), fmt::format("fdb{}.{}", area, k));
}

std::string hdrPath(const GlobalCfg& g, const FilesArea& a) {
  std::string p = FDBPath(g, "hdr", a.AreaNum);
  if (platform::Exists(p)) return p;
  std::string name = fmt::format("fdb{}.hdr", a.AreaNum);
  for (const std::string& c : {platform::Join(FileBase(g), name), JoinIn(a.FilePath, name)})
    if (!c.empty() && platform::Exists(c)) return c;
  return p;
}

std::string idxPath(const GlobalCfg& g, const FilesArea& a) { return FDBPath(g, "idx", a.AreaNum); }

std::string txtPath(const GlobalCfg& g, const FilesArea& a) {
  std::string p = FDBPath(g, "txt", a.AreaNum);
  if (platform::Exists(p)) return p;
  std::string name = fmt::format("fdb{}.txt", a.AreaNum);
  for (const std::string& c :
       {platform::Join(FileBase(g), name), JoinIn(platform::DirName(hdrPath(g, a)), name), JoinIn(a.FilePath, name)})
    if (!c.empty() && platform::Exists(c)) return c;
  return p;
}

bool IsFDBName(std::string_view name) {
  std::string n = base::AsciiLower(name);
  return n.size() >= 7 && n.starts_with("fdb") &&
         (n.ends_with(".hdr") || n.ends_with(".txt") || n.ends_with(".idx"));
}

Status EnsureFDBDirs(const GlobalCfg& g) {
  for (const char* sub : {"hdr", "idx", "txt", "lfn"})
    if (auto s = platform::MakeDirs(platform::Join(FileBase(g), sub)); !s) return s;
  return Ok();
}

}  // namespace quorvin::bbs::files
