#include "bbs/config.h"

#include <algorithm>

#include "base/codec.h"
#include "base/text.h"
#include "bbs/records.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/system.h"

namespace quorvin::bbs {

using base::Buf;
using base::Writer;

namespace {

// Directories offered twice are dropped without regard to case. Only ASCII
// letters are folded: the offered values are DOS paths and environment
// values, whose names are ASCII in practice.
std::string FoldForCompare(std::string_view s) { return base::AsciiLower(s); }

}  // namespace

std::vector<std::string> SearchDirs(const std::string& sysPath, const std::string& exeDir) {
  std::vector<std::string> offered;
  if (std::string cwd = platform::Cwd(); !cwd.empty()) offered.push_back(cwd);
  offered.push_back(sysPath);
  offered.push_back(exeDir);
  if (auto v = platform::GetEnv("TARVIK"); v && !v->empty()) offered.push_back(*v);
  if (auto v = platform::GetEnv("RA"); v && !v->empty()) offered.push_back(*v);

  std::vector<std::string> dirs;
  for (const auto& raw : offered) {
    std::string d = base::Trim(raw);
    if (d.empty()) continue;
    d = platform::StripTrailingSeps(d);
    bool dup = std::any_of(dirs.begin(), dirs.end(),
                           [&](const std::string& have) { return FoldForCompare(have) == FoldForCompare(d); });
    if (!dup) dirs.push_back(d);
  }
  return dirs;
}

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

Config ParseConfig(std::string_view b) {
  Config c;
  c.Raw = std::string(b);
  Buf r = base::NewBuf(b);
  auto at = [&](int& off) { off = static_cast<int>(r.I); };
  c.VersionID = r.U16();
  c.ProductID = r.U8();
  r.Skip(562);
  c.MinimumBaud = r.U16();
  r.Skip(184);
  at(c.Off.MenuPath);
  c.MenuPath = r.PString(60);
  at(c.Off.TextPath);
  c.TextPath = r.PString(60);
  c.AttachPath = r.PString(60);
  c.Nodelist = r.PString(60);
  at(c.Off.MsgBasePath);
  c.MsgBasePath = r.PString(60);
  at(c.Off.SysPath);
  c.SysPath = r.PString(60);
  c.ExternalEd = r.PString(60);
  for (auto& a : c.Address) {
    a.Zone = r.U16();
    a.Net = r.U16();
    a.Node = r.U16();
    a.Point = r.U16();
  }
  at(c.Off.SystemName);
  c.SystemName = r.PString(30);
  at(c.Off.NewSecurity);
  c.NewSecurity = r.U16();
  c.NewCredit = r.U16();
  c.NewFlags = r.Flags();
  c.OriginLine = r.PString(60);
  c.QuoteString = r.PString(15);
  at(c.Off.Sysop);
  c.Sysop = r.PString(35);
  c.LogFileName = r.PString(60);
  c.FastLogon = r.Bool();
  r.Skip(2);
  c.StrictPwdChecking = r.Bool();
  r.Skip(4);
  c.UserTimeOut = r.U16();
  c.LogonTime = r.U16();
  at(c.Off.PasswordTries);
  c.PasswordTries = r.U16();
  r.Skip(2);
  at(c.Off.PageLength);
  c.PageLength = r.U16();
  r.Skip(2);
  at(c.Off.OneWord);
  c.OneWord = r.Bool();
  c.CheckMail = r.U8();
  r.Skip(5);
  c.FreezeChat = r.Bool();
  at(c.Off.ANSI);
  c.ANSI = r.U8();
  c.ClearScreen = r.U8();
  c.MorePrompt = r.U8();
  r.Skip(1);
  c.KillSent = r.U8();
  c.CrashAskSec = r.U16();
  r.Skip(4);
  c.CrashSec = r.U16();
  r.Skip(10);
  c.NormFore = r.U8();
  c.NormBack = r.U8();
  r.Skip(3);
  c.HiFore = r.U8();
  c.WindFore = r.U8();
  c.WindBack = r.U8();
  r.Skip(8);
  c.MultiLine = r.Bool();
  at(c.Off.MinPwdLen);
  c.MinPwdLen = r.U8();
  r.Skip(2);
  c.HotKeys = r.U8();
  c.BorderFore = r.U8();
  c.BorderBack = r.U8();
  r.Skip(4);
  c.PwdBoard = r.U8();
  r.Skip(2);
  for (auto& k : c.FKeys) k = r.PString(60);
  r.Skip(15);
  at(c.Off.LogonPrompt);
  c.LogonPrompt = r.PString(40);
  r.Skip(112);
  c.LeftBracket = static_cast<std::uint8_t>(r.Char());
  c.RightBracket = static_cast<std::uint8_t>(r.Char());
  at(c.Off.AskHandle);
  c.AskHandle = r.Bool();
  c.AskBirthDate = r.Bool();
  r.Skip(166);
  c.NewUserGroup = r.U8();
  c.AVATAR = r.U8();
  c.BadPwdArea = r.U8();
  at(c.Off.Location);
  c.Location = r.PString(40);
  r.Skip(44);
  c.LangHdr = r.PString(40);
  r.Skip(63);
  c.EMSIEnable = r.U8();
  c.EMSINewUser = r.Bool();
  c.EchoChar = r.PString(1);
  r.Skip(126);
  c.ChatCommand = r.PString(60);
  r.Skip(1);
  c.NewUserLang = r.U8();
  c.LanguagePrompt = r.PString(40);
  r.Skip(4);
  at(c.Off.KeyboardPwd);
  c.KeyboardPwd = r.PString(15);
  c.CapLocation = r.Bool();
  r.Skip(80);
  c.SemPath = r.PString(60);
  c.AutoChatCapture = r.Bool();
  at(c.Off.FileBase);
  c.FileBase = r.PString(60);
  r.Skip(108);
  c.FileLine = r.PString(200);
  r.Skip(2292);
  c.LimitLocal = r.Bool();
  c.SavePasswords = r.Bool();

  if (c.PageLength == 0) c.PageLength = 25;
  if (c.PasswordTries == 0) c.PasswordTries = 3;
  if (c.LogonTime == 0) c.LogonTime = 15;
  if (c.LogonPrompt.empty()) c.LogonPrompt = "Please enter your full name: ";
  if (c.EchoChar.empty()) c.EchoChar.assign(1, '*');  // not = "*": g++ 12 at -O3 warns falsely (-Wrestrict)
  return c;
}

std::string EncodeConfig(const Config& c) {
  Writer w;
  auto pad_to = [&](std::size_t off) { w.Pad(off); };
  w.U16(c.VersionID);
  w.U8(c.ProductID);
  pad_to(565);
  w.U16(c.MinimumBaud);
  pad_to(751);
  for (const auto* p : {&c.MenuPath, &c.TextPath, &c.AttachPath, &c.Nodelist, &c.MsgBasePath, &c.SysPath,
                        &c.ExternalEd})
    w.PString(60, *p);
  for (const auto& a : c.Address) {
    w.U16(a.Zone);
    w.U16(a.Net);
    w.U16(a.Node);
    w.U16(a.Point);
  }
  w.PString(30, c.SystemName);
  w.U16(c.NewSecurity);
  w.U16(c.NewCredit);
  for (auto f : c.NewFlags) w.U8(f);
  w.PString(60, c.OriginLine);
  w.PString(15, c.QuoteString);
  w.PString(35, c.Sysop);
  w.PString(60, c.LogFileName);
  w.U8(c.FastLogon);
  pad_to(1474);
  w.U8(c.StrictPwdChecking);
  pad_to(1479);
  w.U16(c.UserTimeOut);
  w.U16(c.LogonTime);
  w.U16(c.PasswordTries);
  pad_to(1487);
  w.U16(c.PageLength);
  pad_to(1491);
  w.U8(c.OneWord);
  w.U8(c.CheckMail);
  pad_to(1498);
  w.U8(c.FreezeChat);
  w.U8(c.ANSI);
  w.U8(c.ClearScreen);
  w.U8(c.MorePrompt);
  pad_to(1503);
  w.U8(c.KillSent);
  w.U16(c.CrashAskSec);
  pad_to(1510);
  w.U16(c.CrashSec);
  pad_to(1522);
  w.U8(c.NormFore);
  w.U8(c.NormBack);
  pad_to(1527);
  w.U8(c.HiFore);
  w.U8(c.WindFore);
  w.U8(c.WindBack);
  pad_to(1538);
  w.U8(c.MultiLine);
  w.U8(c.MinPwdLen);
  pad_to(1542);
  w.U8(c.HotKeys);
  w.U8(c.BorderFore);
  w.U8(c.BorderBack);
  pad_to(1549);
  w.U8(c.PwdBoard);
  pad_to(1552);
  for (const auto& k : c.FKeys) w.PString(60, k);
  pad_to(2177);
  w.PString(40, c.LogonPrompt);
  pad_to(2330);
  w.U8(c.LeftBracket);
  w.U8(c.RightBracket);
  w.U8(c.AskHandle);
  w.U8(c.AskBirthDate);
  pad_to(2500);
  w.U8(c.NewUserGroup);
  w.U8(c.AVATAR);
  w.U8(c.BadPwdArea);
  w.PString(40, c.Location);
  pad_to(2588);
  w.PString(40, c.LangHdr);
  pad_to(2692);
  w.U8(c.EMSIEnable);
  w.U8(c.EMSINewUser);
  w.PString(1, c.EchoChar);
  pad_to(2822);
  w.PString(60, c.ChatCommand);
  pad_to(2884);
  w.U8(c.NewUserLang);
  w.PString(40, c.LanguagePrompt);
  pad_to(2930);
  w.PString(15, c.KeyboardPwd);
  w.U8(c.CapLocation);
  pad_to(3027);
  w.PString(60, c.SemPath);
  w.U8(c.AutoChatCapture);
  w.PString(60, c.FileBase);
  pad_to(3258);
  w.PString(200, c.FileLine);
  pad_to(5751);
  w.U8(c.LimitLocal);
  w.U8(c.SavePasswords);
  pad_to(ConfigSize);
  return w.B;
}

TvkConfig ParseTvkConfig(std::string_view b) {
  TvkConfig t;
  Buf r = base::NewBuf(b);
  t.VersionID = r.U16();
  t.UtilityLog = r.PString(250);
  t.CapitalizeUsername = r.Bool();
  t.AttachPassword = r.PString(15);
  t.WebHTMLPath = r.PString(250);
  t.WebTVMPath = r.PString(250);
  return t;
}

std::string EncodeTvkConfig(const TvkConfig& t) {
  Writer w;
  w.U16(t.VersionID);
  w.PString(250, t.UtilityLog);
  w.U8(t.CapitalizeUsername);
  w.PString(15, t.AttachPassword);
  w.PString(250, t.WebHTMLPath);
  w.PString(250, t.WebTVMPath);
  return w.B;
}

Result<GlobalCfg> Load(const std::string& sysHint, const std::string& exeDir) {
  auto dirs = SearchDirs(sysHint, exeDir);
  std::string cfgPath = FindFile(dirs, {"config.ra", "CONFIG.RA"});
  if (cfgPath.empty()) return Fail("CONFIG.RA not found (cwd, TARVIK, RA, exe dir)");
  std::string cfgDir = platform::DirName(cfgPath);
  auto bytes = platform::ReadFile(cfgPath);
  if (!bytes) return Fail(platform::ReadError(cfgPath, bytes.error()));

  GlobalCfg g;
  g.RaConfig = ParseConfig(*bytes);
  g.CfgPath = cfgPath;
  Config& c = g.RaConfig;
  c.SysPath = c.SysPath.empty() ? base::ForceBack(cfgDir) : base::ForceBack(c.SysPath);
  c.MsgBasePath = c.MsgBasePath.empty() ? c.SysPath : base::ForceBack(c.MsgBasePath);
  for (auto* p : {&c.TextPath, &c.MenuPath, &c.FileBase, &c.SemPath, &c.AttachPath}) *p = base::ForceBack(*p);

  std::string tvkPath = FindFile({cfgDir, c.SysPath}, {"config.tvk", "CONFIG.TVK"});
  if (!tvkPath.empty()) {
    g.TvkPath = tvkPath;
    auto tb = platform::ReadFile(tvkPath);
    if (!tb) return Fail(platform::ReadError(tvkPath, tb.error()));
    g.TvConfig = ParseTvkConfig(*tb);
  }
  return g;
}

}  // namespace quorvin::bbs
