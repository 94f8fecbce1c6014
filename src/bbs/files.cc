/*
 * Decodes FILES.RA records through one layout lambda that encoding shares, and resolves each
 * area's database files. The header and text paths probe for existing files in a fixed order and
 * fall back to FDBPath's primary place. txtPath consults hdrPath, so a text file lying beside an
 * older-layout header is found. Every path derives from CONFIG.RA's FileBase, or from SysPath when
 * FileBase is empty.
 */
#include "bbs/files.h"

#include <fmt/format.h>

#include "base/codec.h"
#include "base/text.h"
#include "bbs/records.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace quorvin::bbs::files {

namespace {

// dir joined with name; "" when dir is empty (an area without a directory
// names no place to look).
std::string JoinIn(const std::string& dir, const std::string& name) {
  // A blank FilePath gives "", which the callers' emptiness checks skip instead of probing.
  if (base::Trim(dir).empty()) return "";
  return platform::Join(dir, name);
}

// A FILES.RA record: 0 AreaNum, 4 Name[40], 45 Attrib, 46 FilePath[40],
// 87 KillDaysDL ... 118 UploadSecurity, 128 Security, 138 ListSecurity,
// 148 AltGroup[3], 154 Device.
constexpr auto kFilesAreaFields = [](auto& io, auto& a) {
  io.Field(a.AreaNum);
  // AreaNum fills bytes 0-1, so this Skip puts Name's length byte at offset 4.
  io.Skip(2);
  io.Str(40, a.Name);
  io.Field(a.Attrib);
  io.Str(40, a.FilePath);
  io.Fields(a.KillDaysDL, a.KillDaysFD);
  io.Str(15, a.Password);
  io.Fields(a.MoveArea, a.Age, a.ConvertExt, a.Group, a.Attrib2, a.DefCost, a.UploadArea, a.UploadSecurity);
  io.Skip(8);
  io.Field(a.Security);
  io.Skip(8);
  io.Field(a.ListSecurity);
  io.Skip(8);
  for (auto& g : a.AltGroup) io.Field(g);
  io.Field(a.Device);
};

}  // namespace

FilesArea ParseFilesArea(std::string_view b) { return base::DecodeRecord<FilesArea>(b, kFilesAreaFields); }

std::string EncodeFilesArea(const FilesArea& a) { return base::EncodeRecord(a, FilesAreaSize, kFilesAreaFields); }

std::string AreasPath(const GlobalCfg& g) {
  std::string p = platform::Join(g.RaConfig.SysPath, "files.ra");
  // The lower-case name wins. When neither exists, the upper-case path is returned and LoadAll
  // reads it as no areas.
  if (platform::Exists(p)) return p;
  return platform::Join(g.RaConfig.SysPath, "FILES.RA");
}

Result<std::vector<FilesArea>> LoadAll(const GlobalCfg& g) {
  return LoadRecords<FilesArea>(AreasPath(g), FilesAreaSize,
                                [](std::string_view b, std::size_t) { return ParseFilesArea(b); });
}

std::optional<FilesArea> FindArea(const std::vector<FilesArea>& areas, std::int64_t num) {
  // Both sides compare as 16-bit numbers: 65546 finds area 10, and -1 finds only area 65535.
  auto want = static_cast<std::uint16_t>(static_cast<std::uint64_t>(num) & 0xFFFF);
  for (const auto& a : areas)
    if (a.AreaNum == want) return a;
  // The position fallback applies only when no number matched. For areas numbered 10, 2, 2, num 3
  // gives the third record.
  if (num >= 1 && static_cast<std::uint64_t>(num) <= areas.size()) return areas[static_cast<std::size_t>(num - 1)];
  return std::nullopt;
}

std::string FileBase(const GlobalCfg& g) {
  std::string b = platform::StripTrailingSeps(g.RaConfig.FileBase);
  if (!b.empty()) return b;
  return platform::Join(g.RaConfig.SysPath, "filebase");
}

std::string FDBPath(const GlobalCfg& g, std::string_view kind, std::uint16_t area) {
  // The lowered kind names both the subdirectory and the extension: "HDR" and 7 give
  // B\hdr\fdb7.hdr.
  std::string k = base::AsciiLower(kind);
  return platform::Join(platform::Join(FileBase(g), k), fmt::format("fdb{}.{}", area, k));
}

std::string hdrPath(const GlobalCfg& g, const FilesArea& a) {
  std::string p = FDBPath(g, "hdr", a.AreaNum);
  if (platform::Exists(p)) return p;
  std::string name = fmt::format("fdb{}.hdr", a.AreaNum);
  for (const std::string& c : {platform::Join(FileBase(g), name), JoinIn(a.FilePath, name)})
    if (!c.empty() && platform::Exists(c)) return c;
  // When no file exists, the primary path is returned, so a new database is created there.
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
  // The minimum size of 7 is "fdb" plus a 4-byte extension, so "fdb.hdr" also matches.
  return n.size() >= 7 && n.starts_with("fdb") &&
         (n.ends_with(".hdr") || n.ends_with(".txt") || n.ends_with(".idx"));
}

Status EnsureFDBDirs(const GlobalCfg& g) {
  // The first failure stops the loop; directories already made stay.
  for (const char* sub : {"hdr", "idx", "txt", "lfn"})
    if (auto s = platform::MakeDirs(platform::Join(FileBase(g), sub)); !s) return s;
  return Ok();
}

}  // namespace quorvin::bbs::files
