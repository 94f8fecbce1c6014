/*
 * Finds CONFIG.RA by walking a list of candidate directories with duplicates removed, and decodes
 * its fixed record through one layout lambda. The same lambda serves decoding, encoding and the
 * bounds check. Load feeds SearchDirs into FindFile and parses the bytes with ParseConfig, which
 * fills defaults for zero fields. It then normalizes the path fields and looks for CONFIG.TVK
 * beside the configuration or in the system directory. CheckConfig runs the same layout over the
 * bytes that ParseConfig kept in Raw, so it needs a GlobalCfg that Load has filled.
 */
#include "bbs/config.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/codec.h"
#include "base/text.h"
#include "bbs/records.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/system.h"

namespace quorvin::bbs {

namespace {

// Directories offered twice are dropped without regard to case. Only ASCII
// letters are folded: the offered values are DOS paths and environment
// values, whose names are ASCII in practice.
std::string FoldForCompare(std::string_view s) { return base::AsciiLower(s); }

}  // namespace

// Candidates are offered in a fixed order: the current directory, sysPath, exeDir, then the TARVIK
// and RA environment values. Because a duplicate is dropped and the first spelling is kept, an
// earlier source keeps its priority.
std::vector<std::string> SearchDirs(const std::string& sysPath, const std::string& exeDir) {
  std::vector<std::string> offered;
  // A current directory that comes back empty offers nothing.
  if (std::string cwd = platform::Cwd(); !cwd.empty()) offered.push_back(cwd);
  offered.push_back(sysPath);
  offered.push_back(exeDir);
  if (auto v = platform::GetEnv("TARVIK"); v && !v->empty()) offered.push_back(*v);
  if (auto v = platform::GetEnv("RA"); v && !v->empty()) offered.push_back(*v);

  std::vector<std::string> dirs;
  for (const auto& raw : offered) {
    // Whitespace-only values, such as an empty sysPath, are dropped here rather than searched.
    std::string d = base::Trim(raw);
    if (d.empty()) continue;
    // Stripping trailing separators makes "C:\BBS\" and "c:\bbs" compare equal, so only the first
    // of the two is kept.
    d = platform::StripTrailingSeps(d);
    bool dup = std::any_of(dirs.begin(), dirs.end(),
                           [&](const std::string& have) { return FoldForCompare(have) == FoldForCompare(d); });
    if (!dup) dirs.push_back(d);
  }
  return dirs;
}

// A match in an earlier directory wins over any name in a later one. A directory that happens to
// be named config.ra is passed over, and a failed Stat just moves on.
std::string FindFile(const std::vector<std::string>& dirs, const std::vector<std::string>& names) {
  for (const auto& dir : dirs) {
    for (const auto& name : names) {
      std::string p = platform::Join(dir, name);
      auto st = platform::Stat(p);
      if (st && !st->is_dir) return p;
    }
  }
  return "";
}

namespace {

// CONFIG.RA. Mark records where the fields that the configuration checks
// look at begin.
constexpr auto kConfigFields = [](auto& io, auto& c) {
  io.Fields(c.VersionID, c.ProductID);
  // Skip counts are bytes this program does not read. A wrong count shifts every later field and
  // every offset recorded by Mark.
  io.Skip(562);
  io.Field(c.MinimumBaud);
  io.Skip(184);
  io.Mark(c.Off.MenuPath);
  io.Str(60, c.MenuPath);
  io.Mark(c.Off.TextPath);
  io.Str(60, c.TextPath);
  io.Str(60, c.AttachPath);
  io.Str(60, c.Nodelist);
  io.Mark(c.Off.MsgBasePath);
  io.Str(60, c.MsgBasePath);
  io.Mark(c.Off.SysPath);
  io.Str(60, c.SysPath);
  io.Str(60, c.ExternalEd);
  // All ten addresses are read in array order, four fields each.
  for (auto& a : c.Address) io.Fields(a.Zone, a.Net, a.Node, a.Point);
  io.Mark(c.Off.SystemName);
  io.Str(30, c.SystemName);
  io.Mark(c.Off.NewSecurity);
  io.Fields(c.NewSecurity, c.NewCredit, c.NewFlags);
  io.Str(60, c.OriginLine);
  io.Str(15, c.QuoteString);
  io.Mark(c.Off.Sysop);
  io.Str(35, c.Sysop);
  io.Str(60, c.LogFileName);
  io.Field(c.FastLogon);
  io.Skip(2);
  io.Field(c.StrictPwdChecking);
  io.Skip(4);
  io.Fields(c.UserTimeOut, c.LogonTime);
  io.Mark(c.Off.PasswordTries);
  io.Field(c.PasswordTries);
  io.Skip(2);
  io.Mark(c.Off.PageLength);
  io.Field(c.PageLength);
  io.Skip(2);
  io.Mark(c.Off.OneWord);
  io.Fields(c.OneWord, c.CheckMail);
  io.Skip(5);
  io.Field(c.FreezeChat);
  io.Mark(c.Off.ANSI);
  io.Fields(c.ANSI, c.ClearScreen, c.MorePrompt);
  io.Skip(1);
  io.Fields(c.KillSent, c.CrashAskSec);
  io.Skip(4);
  io.Field(c.CrashSec);
  io.Skip(10);
  io.Fields(c.NormFore, c.NormBack);
  io.Skip(3);
  io.Fields(c.HiFore, c.WindFore, c.WindBack);
  io.Skip(8);
  io.Field(c.MultiLine);
  io.Mark(c.Off.MinPwdLen);
  io.Field(c.MinPwdLen);
  io.Skip(2);
  io.Fields(c.HotKeys, c.BorderFore, c.BorderBack);
  io.Skip(4);
  io.Field(c.PwdBoard);
  io.Skip(2);
  // Ten function-key strings of capacity 60 each, in array order.
  for (auto& k : c.FKeys) io.Str(60, k);
  io.Skip(15);
  io.Mark(c.Off.LogonPrompt);
  io.Str(40, c.LogonPrompt);
  io.Skip(112);
  io.Fields(c.LeftBracket, c.RightBracket);
  io.Mark(c.Off.AskHandle);
  io.Fields(c.AskHandle, c.AskBirthDate);
  io.Skip(166);
  io.Fields(c.NewUserGroup, c.AVATAR, c.BadPwdArea);
  io.Mark(c.Off.Location);
  io.Str(40, c.Location);
  io.Skip(44);
  io.Str(40, c.LangHdr);
  io.Skip(63);
  io.Fields(c.EMSIEnable, c.EMSINewUser);
  io.Str(1, c.EchoChar);
  io.Skip(126);
  io.Str(60, c.ChatCommand);
  io.Skip(1);
  io.Field(c.NewUserLang);
  io.Str(40, c.LanguagePrompt);
  io.Skip(4);
  io.Mark(c.Off.KeyboardPwd);
  io.Str(15, c.KeyboardPwd);
  io.Field(c.CapLocation);
  io.Skip(80);
  io.Str(60, c.SemPath);
  io.Field(c.AutoChatCapture);
  io.Mark(c.Off.FileBase);
  io.Str(60, c.FileBase);
  io.Skip(108);
  io.Str(200, c.FileLine);
  io.Skip(2292);
  io.Fields(c.LimitLocal, c.SavePasswords);
};

constexpr auto kTvkConfigFields = [](auto& io, auto& t) {
  io.Field(t.VersionID);
  io.Str(250, t.UtilityLog);
  io.Field(t.CapitalizeUsername);
  io.Str(15, t.AttachPassword);
  io.Str(250, t.WebHTMLPath);
  io.Str(250, t.WebTVMPath);
};

}  // namespace

Config ParseConfig(std::string_view b) {
  // Raw keeps every input byte, including those past the record, for CheckConfig.
  Config c = base::DecodeRecord<Config>(b, kConfigFields);
  c.Raw = std::string(b);
  // A zero field gets a working value here: 25 lines per page, 3 password tries and 15 for
  // LogonTime. Encoding a parsed record therefore writes these values, not the zeros that were
  // read.
  if (c.PageLength == 0) c.PageLength = 25;
  if (c.PasswordTries == 0) c.PasswordTries = 3;
  if (c.LogonTime == 0) c.LogonTime = 15;
  if (c.LogonPrompt.empty()) c.LogonPrompt = "Please enter your full name: ";
  if (c.EchoChar.empty()) c.EchoChar.assign(1, '*');  // not = "*": g++ 12 at -O3 warns falsely (-Wrestrict)
  return c;
}

std::string EncodeConfig(const Config& c) { return base::EncodeRecord(c, ConfigSize, kConfigFields); }

TvkConfig ParseTvkConfig(std::string_view b) { return base::DecodeRecord<TvkConfig>(b, kTvkConfigFields); }

std::string EncodeTvkConfig(const TvkConfig& t) { return base::EncodeRecord(t, TvkConfigSize, kTvkConfigFields); }

Status CheckConfig(const GlobalCfg& g) {
  const std::string& raw = g.RaConfig.Raw;
  const std::string path = platform::NativePath(g.CfgPath);
  // The size check comes first, so the bounds pass below only walks a whole record. For example, a
  // 5000-byte file fails here.
  if (raw.size() < ConfigSize)
    return Fail(Error(fmt::format("{} is {} bytes, a CONFIG.RA record is {}: not a BBS configuration, or a cut one",
                                  path, raw.size(), ConfigSize),
                      ErrorKind::kData));
  // StringBounds walks the layout over Raw and sets bad to the offset of a text field whose length
  // byte exceeds its capacity; a negative value means no such field.
  base::StringBounds check;
  check.B = raw;
  // The layout needs a target to run against; nothing it receives is used.
  Config ignored;
  kConfigFields(check, ignored);
  if (check.bad >= 0)
    return Fail(Error(fmt::format("{} is not a BBS configuration: the text field at offset {} claims {} characters, "
                                  "more than it holds",
                                  path, check.bad, static_cast<unsigned char>(raw[check.bad])),
                      ErrorKind::kData));
  return Ok();
}

Result<GlobalCfg> Load(const std::string& sysHint, const std::string& exeDir) {
  auto dirs = SearchDirs(sysHint, exeDir);
  std::string cfgPath = FindFile(dirs, {"config.ra", "CONFIG.RA"});
  if (cfgPath.empty()) return Fail("CONFIG.RA not found (cwd, TARVIK, RA, exe dir)");
  // The directory of the found file serves as the SysPath fallback and as the first place to look
  // for CONFIG.TVK.
  std::string cfgDir = platform::DirName(cfgPath);
  auto bytes = platform::ReadFile(cfgPath);
  if (!bytes) return Fail(platform::ReadError(cfgPath, bytes.error()));

  GlobalCfg g;
  g.RaConfig = ParseConfig(*bytes);
  g.CfgPath = cfgPath;
  Config& c = g.RaConfig;
  // SysPath is settled first because MsgBasePath copies it when empty.
  c.SysPath = c.SysPath.empty() ? base::ForceBack(cfgDir) : base::ForceBack(c.SysPath);
  c.MsgBasePath = c.MsgBasePath.empty() ? c.SysPath : base::ForceBack(c.MsgBasePath);
  // These five paths pass through ForceBack even when they are empty.
  for (auto* p : {&c.TextPath, &c.MenuPath, &c.FileBase, &c.SemPath, &c.AttachPath}) *p = base::ForceBack(*p);

  // When SysPath was empty it names cfgDir, so the same directory may be tried twice.
  std::string tvkPath = FindFile({cfgDir, c.SysPath}, {"config.tvk", "CONFIG.TVK"});
  // Without CONFIG.TVK, TvConfig keeps its defaults and TvkPath stays empty. A file that is found
  // but cannot be read fails the whole load.
  if (!tvkPath.empty()) {
    g.TvkPath = tvkPath;
    auto tb = platform::ReadFile(tvkPath);
    if (!tb) return Fail(platform::ReadError(tvkPath, tb.error()));
    g.TvConfig = ParseTvkConfig(*tb);
  }
  return g;
}

}  // namespace quorvin::bbs
