/*
 * Tests of the configuration search and parsing, the message area files, the address lookup and
 * the log writer. Each test builds its files in temporary directories, by hand or through
 * BbsFixture. EnvScope moves into a chosen directory and clears the two environment variables the
 * search reads, so the search sees only what the test set up. Expected paths go through Dos
 * because loading turns configured directories into backslash form ending in one backslash.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/codec.h"
#include "bbs/areas.h"
#include "bbs/config.h"
#include "bbs/log.h"
#include "platform/system.h"
#include "support/bbs_fixture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace quorvin::bbs {
namespace {

using testing::BbsFixture;
using testing::TempDir;

// Gives the backslash form of a temporary path, matching how the loader stores configured
// directories.
std::string Dos(std::string p) { return testing::WithSeparators(std::move(p), '\\'); }

// Runs a block with the current directory and some environment variables set,
// restoring both afterwards.
class EnvScope {
 public:
  explicit EnvScope(const std::string& cwd) {
    char buf[4096];
    // If getcwd fails, the destructor goes back to the root.
    old_cwd_ = getcwd(buf, sizeof buf) ? buf : "/";
    if (!cwd.empty()) {
      EXPECT_EQ(chdir(cwd.c_str()), 0);
    }
    // Clearing both variables keeps values from the runner's environment out of the search.
    for (const char* v : {"TARVIK", "RA"}) vars_.Unset(v);
  }
  void Set(const char* k, const std::string& v) { vars_.Set(k, v); }
  // The variables are put back by vars_, whose destructor runs after this body.
  ~EnvScope() { EXPECT_EQ(chdir(old_cwd_.c_str()), 0); }

 private:
  std::string old_cwd_;
  testing::EnvVars vars_;
};

TEST(SearchDirs, OrderTrimAndCaseBlindDuplicates) {
  TempDir d;
  EnvScope env(d.path());
  env.Set("TARVIK", " " + d.path() + "/ ");
  env.Set("RA", "\\");
  auto dirs = SearchDirs("  /other/SYS//", "/exe");
  // The expected list shows both order and normalisation: blanks and trailing or doubled slashes
  // go, while the case of /other/SYS is kept.
  std::vector<std::string> want = {d.path(), "/other/SYS", "/exe", ""};
  EXPECT_EQ(dirs, want);
  // Case is ignored when dropping repeats; the first form offered stays.
  auto again = SearchDirs("/Other/sys", "/OTHER/SYS");
  EXPECT_EQ(again[1], "/Other/sys");
  EXPECT_EQ(again.size(), 3u);
}

TEST(FindFile, SkipsDirectoriesAndTriesNamesPerDirectory) {
  TempDir a, b;
  // A directory named CONFIG.RA in the first directory is passed over.
  a.Write("CONFIG.RA/inner", "x");  // a directory of that name
  b.Write("CONFIG.RA", "y");
  b.Write("config.ra", "z");
  // Names are tried in the order given within each directory, so the lower-case file wins though
  // both exist.
  EXPECT_EQ(FindFile({a.path(), b.path()}, {"config.ra", "CONFIG.RA"}), b.path() + "/config.ra");
  // With no regular file under any name the result is an empty path, not an error.
  EXPECT_EQ(FindFile({a.path()}, {"config.ra", "CONFIG.RA"}), "");
}

TEST(ParseConfig, EmptyFileGetsDefaults) {
  // An empty input gives the defaults, and every recorded offset stays 0.
  Config c = ParseConfig("");
  EXPECT_EQ(c.PageLength, 25);
  EXPECT_EQ(c.PasswordTries, 3);
  EXPECT_EQ(c.LogonTime, 15);
  EXPECT_EQ(c.LogonPrompt, "Please enter your full name: ");
  EXPECT_EQ(c.EchoChar, "*");
  EXPECT_TRUE(c.Raw.empty());
  EXPECT_EQ(c.Off.SystemName, 0);
  EXPECT_EQ(c.Off.AskHandle, 0);
  EXPECT_EQ(c.SysPath, "");
}

TEST(ParseConfig, FieldOffsetsOfFullRecord) {
  Config in;
  in.VersionID = 0x0250;
  in.MinimumBaud = 2400;
  in.SysPath = "C:\\BBS\\SYS";
  in.MsgBasePath = "C:\\BBS\\MSG";
  in.Address[3] = Addr{2, 280, 5, 7};
  in.SystemName = "Board";
  in.Sysop = "Jörg Müller";
  in.LogFileName = "C:\\LOGS\\NODE*N.LOG";
  in.PageLength = 50;
  in.LogonPrompt = "Name?";
  in.Location = "Tallinn";
  in.FileBase = "C:\\FILES";
  in.KeyboardPwd = "kbd";
  in.FKeys[9] = "F10";
  in.AskHandle = true;
  in.SavePasswords = true;
  std::string raw = EncodeConfig(in);
  ASSERT_EQ(raw.size(), ConfigSize);
  // A few fields at their documented offsets, byte for byte.
  EXPECT_EQ(base::LoadU16(raw.data() + 565), 2400);
  // Strings start with a length byte: SysPath at 1056 begins with 0x0A for its ten characters.
  EXPECT_EQ(raw.substr(1056, 11), "\x0A" "C:\\BBS\\SYS");
  // Address entries are 8 bytes, so Address[3].Point lies at 1178 + 24 + 6.
  EXPECT_EQ(base::LoadU16(raw.data() + 1178 + 3 * 8 + 6), 7);
  // Text is stored in code page 437; the third byte of the sysop field follows the length byte and
  // J.
  EXPECT_EQ(static_cast<unsigned char>(raw[1374 + 2]), 0x94);  // ö in code page 437
  EXPECT_EQ(raw[2332], 1);
  EXPECT_EQ(raw[5752], 1);

  // Bytes past the record show that Raw keeps the whole input while the fields come from the
  // record alone.
  raw += "extra";
  Config c = ParseConfig(raw);
  EXPECT_EQ(c.Raw, raw);
  EXPECT_EQ(c.SysPath, "C:\\BBS\\SYS");
  EXPECT_EQ(c.Address[3], (Addr{2, 280, 5, 7}));
  EXPECT_EQ(c.Sysop, "Jörg Müller");
  EXPECT_EQ(c.PageLength, 50);
  EXPECT_EQ(c.LogonPrompt, "Name?");
  EXPECT_EQ(c.FKeys[9], "F10");
  EXPECT_TRUE(c.AskHandle);
  EXPECT_TRUE(c.SavePasswords);
  // The expected offsets follow CfgOff's member order, so a new member shifts this initializer.
  const CfgOff want{1258, 1374, 2503, 2177, 2930, 751, 812, 995, 1056, 3089, 1289, 1483, 1539, 1499, 1491, 1487, 2332};
  EXPECT_EQ(c.Off.SystemName, want.SystemName);
  EXPECT_EQ(c.Off.Sysop, want.Sysop);
  EXPECT_EQ(c.Off.Location, want.Location);
  EXPECT_EQ(c.Off.LogonPrompt, want.LogonPrompt);
  EXPECT_EQ(c.Off.KeyboardPwd, want.KeyboardPwd);
  EXPECT_EQ(c.Off.MenuPath, want.MenuPath);
  EXPECT_EQ(c.Off.TextPath, want.TextPath);
  EXPECT_EQ(c.Off.MsgBasePath, want.MsgBasePath);
  EXPECT_EQ(c.Off.SysPath, want.SysPath);
  EXPECT_EQ(c.Off.FileBase, want.FileBase);
  EXPECT_EQ(c.Off.NewSecurity, want.NewSecurity);
  EXPECT_EQ(c.Off.PasswordTries, want.PasswordTries);
  EXPECT_EQ(c.Off.MinPwdLen, want.MinPwdLen);
  EXPECT_EQ(c.Off.ANSI, want.ANSI);
  EXPECT_EQ(c.Off.OneWord, want.OneWord);
  EXPECT_EQ(c.Off.PageLength, want.PageLength);
  EXPECT_EQ(c.Off.AskHandle, want.AskHandle);
}

TEST(ParseConfig, ShortRecordCutsAtNewFlags) {
  Config in;
  in.NewFlags = {1, 2, 3, 4};
  in.OriginLine = "origin";
  in.Sysop = "Sysop";
  // Cut at 1297 bytes, the record keeps NewFlags; later fields keep their defaults and offsets
  // beyond the data read as 1297, the data's length.
  std::string raw = EncodeConfig(in).substr(0, 1297);
  Config c = ParseConfig(raw);
  EXPECT_EQ(c.NewFlags, (Flag{1, 2, 3, 4}));
  EXPECT_EQ(c.OriginLine, "");
  EXPECT_EQ(c.Sysop, "");
  EXPECT_EQ(c.Off.Sysop, 1297);
  EXPECT_EQ(c.Off.AskHandle, 1297);
  EXPECT_EQ(c.Off.SystemName, 1258);
  EXPECT_EQ(c.PageLength, 25);
}

TEST(Load, NormalisesPathsAndFindsTvkBesideSysPath) {
  TempDir cfgdir, sysdir;
  Config c;
  // Only SysPath is set: the empty MsgBasePath falls back to it, MenuPath's slashes become
  // backslashes, the empty FileBase stays empty, and CONFIG.TVK is found in the system directory,
  // not beside CONFIG.RA.
  c.SysPath = sysdir.path();
  c.MenuPath = "C:/BBS/MENU";
  cfgdir.Write("CONFIG.RA", EncodeConfig(c));
  sysdir.Write("config.tvk", EncodeTvkConfig(TvkConfig{7, "util.log", true, "", "", ""}));
  EnvScope env(cfgdir.path());
  auto g = Load("", "");
  ASSERT_TRUE(g) << g.error().text();
  // The lower-case name is tried first and, names being blind to case, finds
  // the upper-case file under the name as asked.
  EXPECT_EQ(g->CfgPath, cfgdir.path() + "/config.ra");
  EXPECT_EQ(g->RaConfig.SysPath, Dos(sysdir.path()) + "\\");
  EXPECT_EQ(g->RaConfig.MsgBasePath, g->RaConfig.SysPath);
  EXPECT_EQ(g->RaConfig.MenuPath, "C:\\BBS\\MENU\\");
  EXPECT_EQ(g->RaConfig.FileBase, "");
  EXPECT_EQ(g->TvkPath, Dos(sysdir.path()) + "\\config.tvk");
  EXPECT_EQ(g->TvConfig.VersionID, 7);
  EXPECT_EQ(g->TvConfig.UtilityLog, "util.log");
}

TEST(Load, EmptyConfigAndTvkOnlyInCwdIsNotFound) {
  TempDir cfgdir, cwd;
  // A zero-length CONFIG.RA is accepted, and SysPath falls back to the directory it was found in.
  cfgdir.Write("config.ra", "");
  cwd.Write("CONFIG.TVK", "x");
  EnvScope env(cwd.path());
  env.Set("RA", cfgdir.path());
  auto g = Load("", "");
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->RaConfig.SysPath, Dos(cfgdir.path()) + "\\");
  EXPECT_EQ(g->RaConfig.MsgBasePath, Dos(cfgdir.path()) + "\\");
  // A CONFIG.TVK only in the current directory is not picked up.
  EXPECT_EQ(g->TvkPath, "");
}

TEST(Load, MissingConfig) {
  TempDir cwd;
  EnvScope env(cwd.path());
  auto g = Load("", cwd.path() + "/nowhere");
  ASSERT_FALSE(g);
  // The error text names the places searched, in order.
  EXPECT_EQ(g.error().text(), "CONFIG.RA not found (cwd, TARVIK, RA, exe dir)");
}

TEST(Areas, LoadFindAndAddresses) {
  BbsFixture f;
  f.AddArea(5, "first", "alt.test");
  f.AddArea(5, "second");
  f.AddArea(7, "seventh");
  f.akas = {Addr{1, 2, 3, 4}, Addr{2, 280, 9, 0}, Addr{3, 3, 3, 3}};
  f.tvk.push_back(TvkMessage{65541 + 2, "wrapped", 0, 0, 12});  // 65543 mod 65536 = 7
  f.WriteAll();
  auto g = f.Load();
  auto areas = LoadAll(g).value();
  ASSERT_EQ(areas.size(), 3u);
  // Area 5 appears twice and FindArea returns the first.
  EXPECT_EQ(FindArea(areas, 5).Name, "first");
  EXPECT_EQ(FindArea(areas, 9).Name, "");
  EXPECT_EQ(FindArea(areas, 9).AreaNum, 0);
  auto tvk = LoadTvkMessages(g).value();
  EXPECT_EQ(FindTvk(tvk, 5).GroupName, "alt.test");
  EXPECT_EQ(FindTvk(tvk, 7).AttachArea, 12);
  EXPECT_EQ(FindTvk(tvk, 8).AreaNum, 0);

  // Address 0 comes from CONFIG.RA, 11 is the second AKAS.BBS record, and 13 lies past the three
  // records.
  EXPECT_EQ(GetAddress(&g, 0).value(), (Addr{2, 280, 1, 0}));
  EXPECT_EQ(GetAddress(&g, 11).value(), (Addr{2, 280, 9, 0}));
  EXPECT_EQ(GetAddress(&g, 13).value(), Addr{});
  EXPECT_EQ(GetAddress(nullptr, 0).value(), Addr{});
  // With 20 bytes, address 12 at bytes 16 to 23 is short and reads as zero, while 11 reads the
  // 0x01 bytes as 0x0101 each.
  f.dir.Write("AKAS.BBS", std::string(20, '\x01'));
  EXPECT_EQ(GetAddress(&g, 12).value(), Addr{});
  EXPECT_EQ(GetAddress(&g, 11).value(), (Addr{0x0101, 0x0101, 0x0101, 0x0101}));
}

TEST(Areas, PartialRecordsAndDirectoryInTheWay) {
  BbsFixture f;
  f.WriteAll();
  auto g = f.Load();
  MessageArea a;
  a.AreaNum = 1;
  a.Name = "x";
  std::string rec = EncodeMessageArea(a);
  ASSERT_EQ(rec.size(), MessageSize);
  // 450 bytes are two whole records, the second a copy of the first two bytes then zeros, plus two
  // bytes left over, which are not loaded.
  f.dir.Write("MESSAGES.RA", rec + rec.substr(0, 2) + std::string(450 - 226, '\0'));
  EXPECT_EQ(LoadAll(g).value().size(), 2u);
  // 223 bytes, one short of a record, load as no areas.
  f.dir.Write("MESSAGES.RA", rec.substr(0, 223));
  EXPECT_EQ(LoadAll(g).value().size(), 0u);
  // A directory in the way is no area list: it is reported, by its name.
  f.dir.Write("messages.ra/x", "");
  EXPECT_EQ(AreasPath(g), g.RaConfig.SysPath + "messages.ra");
  auto blocked = LoadAll(g);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().text().find(f.dir.Sub("messages.ra")), std::string::npos) << blocked.error().text();
}

TEST(Log, PathAndLineFormat) {
  BbsFixture f;
  f.config.LogFileName = "C:\\LOGS\\NODE*N.LOG";
  f.WriteAll();
  auto g = f.Load();
  // The *N in the log name becomes the node number; with no name the log goes into the system
  // directory.
  EXPECT_EQ(Path(g, 0), "C:\\LOGS\\NODE0.LOG");
  g.RaConfig.LogFileName = "";
  EXPECT_EQ(Path(g, 0), g.RaConfig.SysPath + "tarvik0.log");

  // UTC keeps the expected timestamp independent of the machine's zone.
  setenv("TZ", "UTC", 1);
  {
    // TestEnv fixes the clock only for the two writes in this block.
    testing::TestEnv at;
    at.clock = 1796893507;  // 2026-12-10 09:05:07 UTC
    Write(g, 0, ' ', "");
    Write(g, 0, '>', "hello");
  }
  // Each line is date, time, two blanks, the mark, two blanks and the text, ended by CR LF; an
  // empty text with a blank mark still writes a line.
  EXPECT_EQ(f.dir.Read("tarvik0.log"), "12-10-2026 09:05:07     \r\n12-10-2026 09:05:07  >  hello\r\n");
  g.RaConfig.LogFileName = f.dir.path() + "/no/such/dir/x.log";
  // A log whose directory does not exist is not created; the line is dropped and the test goes on.
  Write(g, 0, '!', "dropped silently");
}

}  // namespace
}  // namespace quorvin::bbs
