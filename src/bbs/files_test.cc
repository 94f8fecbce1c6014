#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/crc.h"
#include "bbs/fdb.h"
#include "bbs/files.h"
#include "platform/fs.h"
#include "support/bbs_fixture.h"
#include "support/jam_fixture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace quorvin::bbs::files {
namespace {

using testing::BbsFixture;
using testing::U32At;

// Paths compared without regard to which separator joined them.
std::string Slashes(std::string p) { return testing::WithSeparators(std::move(p), '/'); }

GlobalCfg Cfg(std::string sysPath, std::string fileBase) {
  GlobalCfg g;
  g.RaConfig.SysPath = std::move(sysPath);
  g.RaConfig.FileBase = std::move(fileBase);
  return g;
}

FilesArea Area(std::uint16_t num, std::string filePath = "") {
  FilesArea a;
  a.AreaNum = num;
  a.Name = "Area " + std::to_string(num);
  a.FilePath = std::move(filePath);
  return a;
}

Entry NewEntry(std::string name, std::string desc = "") {
  Entry e;
  e.Hdr.Name = std::move(name);
  e.Desc = std::move(desc);
  return e;
}

TEST(FilesArea, RecordRoundTripsAtItsOffsets) {
  FilesArea a = Area(513, "C:\\FILES\\MAIL");
  a.Attrib = 7;
  a.KillDaysDL = 0x0102;
  a.Password = "secret";
  a.Group = 0x0304;
  a.UploadSecurity = 0x0506;
  a.Security = 0x0708;
  a.ListSecurity = 0x090A;
  a.AltGroup = {1, 2, 3};
  a.Device = 9;
  std::string b = EncodeFilesArea(a);
  ASSERT_EQ(b.size(), FilesAreaSize);
  EXPECT_EQ(testing::U16At(b, 0), 513);
  EXPECT_EQ(b[4], 8);  // length of "Area 513"
  EXPECT_EQ(b[46], 13);
  EXPECT_EQ(b.substr(47, 13), "C:\\FILES\\MAIL");
  EXPECT_EQ(testing::U16At(b, 87), 0x0102);
  EXPECT_EQ(testing::U16At(b, 118), 0x0506);
  EXPECT_EQ(testing::U16At(b, 128), 0x0708);
  EXPECT_EQ(testing::U16At(b, 138), 0x090A);
  EXPECT_EQ(testing::U16At(b, 152), 3);
  EXPECT_EQ(b[154], 9);

  FilesArea back = ParseFilesArea(b);
  EXPECT_EQ(back.AreaNum, 513);
  EXPECT_EQ(back.Name, "Area 513");
  EXPECT_EQ(back.FilePath, "C:\\FILES\\MAIL");
  EXPECT_EQ(back.Password, "secret");
  EXPECT_EQ(back.ListSecurity, 0x090A);
  EXPECT_EQ(back.AltGroup[2], 3);
  EXPECT_EQ(back.Device, 9);
  EXPECT_EQ(ParseFilesArea(b.substr(0, 46)).FilePath, "");  // a short record reads as zeros
}

TEST(FilesArea, LoadAllTakesWholeRecordsOfEitherName) {
  BbsFixture bbs;
  bbs.WriteAll();
  GlobalCfg g = bbs.Load();
  EXPECT_TRUE(files::LoadAll(g).value().empty());  // no FILES.RA at all

  // 340 bytes: two records and 4 stray bytes. Only the upper-case name exists.
  bbs.dir.Write("FILES.RA", EncodeFilesArea(Area(3)) + EncodeFilesArea(Area(5)) + "xxxx");
  EXPECT_EQ(platform::NativePath(files::AreasPath(g)), bbs.dir.Sub("FILES.RA"));
  auto areas = files::LoadAll(g).value();
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[0].AreaNum, 3);
  EXPECT_EQ(areas[1].AreaNum, 5);

  bbs.dir.Write("files.ra", EncodeFilesArea(Area(8)));
  ASSERT_EQ(files::LoadAll(g).value().size(), 1u);
  EXPECT_EQ(files::LoadAll(g).value()[0].AreaNum, 8);
}

TEST(FilesArea, FindAreaByNumberThenByPosition) {
  std::vector<FilesArea> numbered = {Area(10), Area(2), Area(2, "second")};
  std::vector<FilesArea> unnumbered = {Area(0, "a"), Area(0, "b"), Area(0, "c")};
  struct Case {
    const std::vector<FilesArea>* areas;
    std::int64_t num;
    std::optional<std::string> path;  // FilePath of the area found; nullopt for none
  };
  const Case cases[] = {
      {&numbered, 2, ""},           // the first of that number
      {&numbered, 3, "second"},     // no number 3: the third record
      {&numbered, 10, ""},          // by number, although there are only three
      {&numbered, 65536 + 10, ""},  // compared as 16-bit numbers
      {&numbered, 4, std::nullopt},
      {&unnumbered, 3, "c"},
      {&unnumbered, 0, "a"},        // number 0 matches the unnumbered records
      {&unnumbered, 4, std::nullopt},
      {&numbered, 0, std::nullopt},
      {&numbered, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = FindArea(*c.areas, c.num);
    ASSERT_EQ(a.has_value(), c.path.has_value()) << c.num;
    if (a) {
      EXPECT_EQ(a->FilePath, *c.path) << c.num;
    }
  }
  EXPECT_EQ(FindArea(numbered, 10)->AreaNum, 10);
}

TEST(FilesArea, PrimaryPathsAndFileBase) {
  GlobalCfg g = Cfg("C:\\BBS\\", "C:\\BBS\\FDB\\");
  EXPECT_EQ(Slashes(FileBase(g)), "C:/BBS/FDB");
  EXPECT_EQ(Slashes(FDBPath(g, "HDR", 7)), "C:/BBS/FDB/hdr/fdb7.hdr");
  // None of these exist, so every path is the primary one.
  EXPECT_EQ(Slashes(hdrPath(g, Area(7, "C:\\FILES"))), "C:/BBS/FDB/hdr/fdb7.hdr");
  EXPECT_EQ(Slashes(idxPath(g, Area(7, "C:\\FILES"))), "C:/BBS/FDB/idx/fdb7.idx");
  EXPECT_EQ(Slashes(txtPath(g, Area(7, "C:\\FILES"))), "C:/BBS/FDB/txt/fdb7.txt");
  EXPECT_EQ(Slashes(FileBase(Cfg("C:\\BBS\\", ""))), "C:/BBS/filebase");
  EXPECT_EQ(Slashes(FDBPath(Cfg("C:\\BBS\\", ""), "txt", 65535)), "C:/BBS/filebase/txt/fdb65535.txt");
}

TEST(FilesArea, OlderLayoutsAreFoundBeforeThePrimaryPlace) {
  testing::TempDir dir;
  GlobalCfg g = Cfg(dir.path() + "/", dir.Sub("fdb"));
  FilesArea a = Area(12, dir.Sub("files12") + "\\");
  const std::string B = dir.Sub("fdb");

  dir.Write("files12/fdb12.hdr", "");
  EXPECT_EQ(Slashes(hdrPath(g, a)), Slashes(dir.Sub("files12/fdb12.hdr")));
  EXPECT_EQ(Slashes(idxPath(g, a)), B + "/idx/fdb12.idx");  // never looked for elsewhere
  EXPECT_EQ(Slashes(txtPath(g, a)), B + "/txt/fdb12.txt");  // no text file anywhere yet

  dir.Write("files12/fdb12.txt", "");
  EXPECT_EQ(Slashes(txtPath(g, a)), Slashes(dir.Sub("files12/fdb12.txt")));
  dir.Write("fdb/fdb12.txt", "");
  EXPECT_EQ(Slashes(txtPath(g, a)), B + "/fdb12.txt");
  dir.Write("fdb/fdb12.hdr", "");
  EXPECT_EQ(Slashes(hdrPath(g, a)), B + "/fdb12.hdr");
  dir.Write("fdb/hdr/fdb12.hdr", "");
  dir.Write("fdb/txt/fdb12.txt", "");
  EXPECT_EQ(Slashes(hdrPath(g, a)), B + "/hdr/fdb12.hdr");
  EXPECT_EQ(Slashes(txtPath(g, a)), B + "/txt/fdb12.txt");
}

TEST(FilesArea, TextBesideAFoundHeaderFile) {
  testing::TempDir dir;
  GlobalCfg g = Cfg(dir.path() + "/", dir.Sub("fdb"));
  FilesArea a = Area(4, dir.Sub("files4"));
  dir.Write("files4/fdb4.hdr", "");
  dir.Write("files4/fdb4.txt", "");
  dir.Write("fdb/hdr/fdb4.txt", "");  // beside the primary header place, which holds no header
  EXPECT_EQ(Slashes(txtPath(g, a)), Slashes(dir.Sub("files4/fdb4.txt")));
}

TEST(FilesArea, EnsureFDBDirsMakesAllFourOrNamesTheFailure) {
  testing::TempDir dir;
  GlobalCfg g = Cfg(dir.path() + "/", dir.Sub("deep/fdb"));
  ASSERT_TRUE(EnsureFDBDirs(g));
  for (const char* sub : {"hdr", "idx", "txt", "lfn"})
    EXPECT_TRUE(platform::Stat(dir.Sub("deep/fdb/") + sub)->is_dir) << sub;

  dir.Write("plain", "x");
  auto s = EnsureFDBDirs(Cfg(dir.path() + "/", dir.Sub("plain")));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("plain"), std::string::npos) << s.error().text();
}

// --- the database ---

class FDB : public ::testing::Test {
 protected:
  testing::TestEnv env;
  void SetUp() override {
    g = Cfg(dir.path() + "/", dir.Sub("fdb"));
    a = Area(12, dir.Sub("files"));
  }
  std::string Hdr() { return dir.Read("fdb/hdr/fdb12.hdr"); }
  std::string Idx() { return dir.Read("fdb/idx/fdb12.idx"); }
  std::string Txt() { return dir.Read("fdb/txt/fdb12.txt"); }
  std::vector<Entry> Read() {
    auto r = ReadFDB(g, a);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<Entry>{};
  }
  testing::TempDir dir;
  GlobalCfg g;
  FilesArea a;
};

TEST_F(FDB, OneEntryWithoutDescription) {
  EXPECT_TRUE(Read().empty());  // no database yet
  Entry e = NewEntry("report.pdf");
  e.Hdr.Size = 1234;
  e.Hdr.CRC32 = 0xFFFFFFFF;
  e.Hdr.Uploader = "Quorvin";
  e.Hdr.UploadDate = e.Hdr.FileDate = e.Hdr.LastDL = 0x58123456;
  ASSERT_TRUE(WriteFDB(g, a, {e}));

  std::string h = Hdr(), i = Idx();
  ASSERT_EQ(h.size(), FilesHdrSize);
  ASSERT_EQ(i.size(), FilesIdxSize);
  EXPECT_EQ(Txt(), "");
  EXPECT_TRUE(platform::Exists(dir.Sub("fdb/txt/fdb12.txt")));
  EXPECT_TRUE(platform::Stat(dir.Sub("fdb/lfn"))->is_dir);
  EXPECT_EQ(h.substr(0, 11), std::string("\x0Areport.pdf"));
  EXPECT_EQ(U32At(h, 13), 1234u);
  EXPECT_EQ(U32At(h, 17), 0xFFFFFFFFu);
  EXPECT_EQ(h.substr(21, 8), std::string("\x07Quorvin"));
  EXPECT_EQ(U32At(h, 57), 0x58123456u);
  EXPECT_EQ(U32At(h, 65), 0x58123456u);
  EXPECT_EQ(U32At(h, 170), 0xFFFFFFFFu);  // LongDescPtr -1
  EXPECT_EQ(U32At(h, 174), 0xFFFFFFFFu);  // LfnPtr -1
  EXPECT_EQ(h.substr(178), std::string(16, '\0'));
  EXPECT_EQ(i.substr(0, 11), std::string("\x0Areport.pdf"));
  EXPECT_EQ(U32At(i, 13), 0x58123456u);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(U32At(i, 17 + 4 * k), 0xFFFFFFFFu) << k;  // empty keywords
  EXPECT_EQ(U32At(i, 37), 0xFFFFFFFFu);

  auto back = Read();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Hdr.Name, "report.pdf");
  EXPECT_EQ(back[0].Hdr.Uploader, "Quorvin");
  EXPECT_EQ(back[0].Hdr.LongDescPtr, -1);
  EXPECT_EQ(back[0].Desc, "");
}

TEST_F(FDB, DescriptionsKeywordsAndLongNames) {
  Entry first = NewEntry("a.zip", "a");
  first.Hdr.Keywords = {"mail", "", "Äpfel", "", ""};
  Entry second = NewEntry("twenty-characters.pdf", "b\nc");
  Entry blank = NewEntry("blank.txt", "  \n ");
  ASSERT_TRUE(WriteFDB(g, a, {first, second, blank}));

  EXPECT_EQ(Txt(), std::string("a\0b\r\nc\0", 7));
  std::string h = Hdr(), i = Idx();
  ASSERT_EQ(h.size(), 3 * FilesHdrSize);
  EXPECT_EQ(U32At(h, 170), 0u);
  EXPECT_EQ(U32At(h, FilesHdrSize + 170), 2u);
  EXPECT_EQ(U32At(h, 2 * FilesHdrSize + 170), 0xFFFFFFFFu);  // only blanks: no description
  EXPECT_EQ(U32At(i, FilesIdxSize + 37), 2u);
  // A name over 12 characters is stored cut, in both files.
  EXPECT_EQ(h.substr(FilesHdrSize, 13), std::string("\x0Ctwenty-chara"));
  EXPECT_EQ(i.substr(FilesIdxSize, 13), std::string("\x0Ctwenty-chara"));
  // Keyword checksums: upper-cased, in code page 437; empty ones 0xFFFFFFFF.
  EXPECT_EQ(U32At(i, 17), static_cast<std::uint32_t>(base::RA("MAIL", false)));
  EXPECT_EQ(U32At(i, 21), 0xFFFFFFFFu);
  EXPECT_EQ(U32At(i, 25), static_cast<std::uint32_t>(base::RA("ÄPFEL", false)));

  auto back = Read();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].Desc, "a");
  EXPECT_EQ(back[1].Desc, "b\nc");
  EXPECT_EQ(back[1].Hdr.Name, "twenty-chara");
  EXPECT_EQ(back[1].Hdr.RecordNum, 1);
  EXPECT_EQ(back[2].Desc, "");
  EXPECT_EQ(back[0].Hdr.Keywords[2], "Äpfel");
}

TEST_F(FDB, ReadingIsLenient) {
  // Two records and 12 stray bytes; the text file uses Ctrl-Z, lone CRs and
  // trailing line ends; the second record's pointer lies beyond it.
  Entry e1 = NewEntry("one.txt");
  e1.Hdr.LongDescPtr = 0;
  Entry e2 = NewEntry("two.txt");
  e2.Hdr.LongDescPtr = 400;
  dir.Write("fdb/hdr/fdb12.hdr", EncodeFilesHdr(e1.Hdr) + EncodeFilesHdr(e2.Hdr) + std::string(12, 'x'));
  dir.Write("fdb/txt/fdb12.txt", "x\ry\r\n\x84\r\n\r\n\x1Arest");
  auto ents = Read();
  ASSERT_EQ(ents.size(), 2u);
  EXPECT_EQ(ents[0].Desc, "x\ny\nä");
  EXPECT_EQ(ents[1].Desc, "");
  EXPECT_EQ(ents[1].Hdr.RecordNum, 1);

  // Without a text file the entries have no descriptions.
  ASSERT_TRUE(platform::Remove(dir.Sub("fdb/txt/fdb12.txt")));
  EXPECT_EQ(Read().at(0).Desc, "");
  // A header file that exists but cannot be read is an error, not an empty
  // database.
  ASSERT_TRUE(platform::Remove(dir.Sub("fdb/hdr/fdb12.hdr")));
  ASSERT_TRUE(platform::MakeDirs(dir.Sub("fdb/hdr/fdb12.hdr")));
  EXPECT_FALSE(ReadFDB(g, a));
}

TEST(FDBCodec, NameBytesOfReadEntriesAreKept) {
  // Length 3, "abc", and bytes after the used part that an encoding of the
  // name would zero.
  std::string rec(FilesHdrSize, '\0');
  rec.replace(0, 13, std::string("\x03" "abcXY\0\0\0\0\0\0\x01", 13));
  FilesHdr h = ParseFilesHdr(rec, 7);
  EXPECT_EQ(h.Name, "abc");
  EXPECT_EQ(h.RecordNum, 7);
  EXPECT_EQ(EncodeFilesHdr(h).substr(0, 13), rec.substr(0, 13));
  h.Name = "other.txt";  // the raw bytes win over the name
  EXPECT_EQ(EncodeFilesHdr(h).substr(0, 13), rec.substr(0, 13));
  h.NameRaw = {};  // a new entry: the field comes from the name
  EXPECT_EQ(EncodeFilesHdr(h).substr(0, 13), std::string("\x09other.txt\0\0\0", 13));
}

TEST(FDBCodec, PackDOSTime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  std::uint32_t t = PackDOSTime(1710412245);  // 2024-03-14 10:30:45
  EXPECT_EQ(t >> 25, 44u);
  EXPECT_EQ((t >> 21) & 0xF, 3u);
  EXPECT_EQ((t >> 16) & 0x1F, 14u);
  EXPECT_EQ((t >> 11) & 0x1F, 10u);
  EXPECT_EQ((t >> 5) & 0x3F, 30u);
  EXPECT_EQ(t & 0x1F, 22u);
  EXPECT_EQ(PackDOSTime(170812800) >> 25, 0u);  // 1975: year field 0
  setenv("TZ", "Europe/Berlin", 1);
  EXPECT_EQ((PackDOSTime(1710412245) >> 11) & 0x1F, 11u);  // local time
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
}

// Every way a write can stop part-way (a failed open, write, flush or rename
// of each of the three files) leaves a database that reads as the old one or
// the new one, descriptions included. The new list puts an entry with a
// description in front, so a text file that moved descriptions under the old
// header, or a header replaced before its text, would show.
TEST_F(FDB, AnInterruptedWriteLeavesTheOldOrTheNewDatabase) {
  std::vector<Entry> oldList = {NewEntry("alpha.txt", "alpha text"), NewEntry("beta.txt", "beta\ntext")};
  std::vector<Entry> newList = {NewEntry("new.txt", "brand new")};
  for (const char* op : {"open", "write", "sync", "rename"})
    for (const char* file : {"fdb12.hdr", "fdb12.idx", "fdb12.txt"}) {
      SCOPED_TRACE(std::string(op) + " " + file);
      std::error_code ec;
      std::filesystem::remove_all(dir.Sub("fdb"), ec);
      ASSERT_TRUE(WriteFDB(g, a, oldList));
      auto before = Read();
      std::vector<Entry> next = newList;
      for (const auto& e : before) next.push_back(e);

      env.fault = [&](std::string_view o, std::string_view path) {
        return o == op && path.find(file) != std::string_view::npos ? std::make_error_code(std::errc::no_space_on_device)
                                                                    : std::error_code{};
      };
      auto s = WriteFDB(g, a, next);
      env.fault = nullptr;
      EXPECT_FALSE(s);

      auto after = Read();
      const std::vector<Entry>* want = after.size() == before.size() ? &before : &next;
      ASSERT_EQ(after.size(), want->size());
      for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].Hdr.Name, (*want)[i].Hdr.Name) << i;
        EXPECT_EQ(after[i].Desc, (*want)[i].Desc) << i;
      }
      EXPECT_FALSE(platform::Exists(dir.Sub("fdb/hdr/fdb12.hdr.tmp")));
      // The index never holds a record the header does not.
      EXPECT_LE(Idx().size() / FilesIdxSize, Hdr().size() / FilesHdrSize);
      EXPECT_EQ(Idx().size() % FilesIdxSize, 0u);
    }
}

TEST_F(FDB, TheTextFileKeepsItsDescriptionsWhereTheyAre) {
  // A text file left by another program, with a description no entry uses
  // any more in front: adding an entry neither moves nor rewrites it.
  Entry e = NewEntry("kept.txt");
  e.Hdr.LongDescPtr = 9;
  dir.Write("fdb/hdr/fdb12.hdr", EncodeFilesHdr(e.Hdr));
  std::string text("orphaned\0kept one\r\n\0", 20);
  dir.Write("fdb/txt/fdb12.txt", text);
  auto ents = Read();
  ASSERT_EQ(ents.at(0).Desc, "kept one");
  ents.push_back(NewEntry("added.txt"));
  ASSERT_TRUE(WriteFDB(g, a, ents));
  EXPECT_EQ(Txt(), text);
  EXPECT_EQ(U32At(Hdr(), 170), 9u);

  // A changed description goes to the end; the old bytes stay.
  ents = Read();
  ents[0].Desc = "changed";
  ASSERT_TRUE(WriteFDB(g, a, ents));
  EXPECT_EQ(Txt(), text + std::string("changed\0", 8));
  EXPECT_EQ(Read().at(0).Desc, "changed");
}

}  // namespace
}  // namespace quorvin::bbs::files
