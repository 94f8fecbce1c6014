#include "bbs/userbase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/fs.h"
#include "support/bbs_fixture.h"
#include "support/temp_dir.h"

namespace quorvin::bbs::userbase {
namespace {

using testing::BbsFixture;
using testing::TempDir;

// A drive letter mapped onto a temporary directory for the length of a test.
class Drive {
 public:
  Drive(char letter, const std::string& dir) : var_(std::string("QUORVIN_DRIVE_") + letter) {
    setenv(var_.c_str(), dir.c_str(), 1);
  }
  ~Drive() { unsetenv(var_.c_str()); }

 private:
  std::string var_;
};

std::string Native(std::string_view p) { return platform::NativePath(p); }

TEST(UserRecord, RoundTripAndScreenDefaults) {
  User u;
  u.Name = "John Smith";
  u.Handle = "Smithy";
  u.ForwardTo = "Jane Smith";
  u.Attribute = UserDeleted | UserANSI;
  u.Combined[199] = 0xBEEF;
  u.Password = "secret";
  std::string b = EncodeUser(u);
  ASSERT_EQ(b.size(), UserSize);
  EXPECT_EQ(static_cast<unsigned char>(b[917]), 10);  // ForwardTo's length byte
  EXPECT_EQ(b.substr(918, 10), "Jane Smith");
  EXPECT_EQ(static_cast<unsigned char>(b[434]), UserDeleted | UserANSI);

  User r = ParseUser(b, 7);
  EXPECT_EQ(r.Name, "John Smith");
  EXPECT_EQ(r.Handle, "Smithy");
  EXPECT_EQ(r.ForwardTo, "Jane Smith");
  EXPECT_EQ(r.Password, "secret");
  EXPECT_EQ(r.Combined[199], 0xBEEF);
  EXPECT_TRUE(r.Deleted());
  EXPECT_EQ(r.Record, 7);
  EXPECT_EQ(r.ScreenLength, 25);
  EXPECT_EQ(r.ScreenWidth, 80);

  User shortRec = ParseUser(b.substr(0, 40), 0);  // short records read as zeros
  EXPECT_EQ(shortRec.Name, "John Smith");
  EXPECT_EQ(shortRec.ForwardTo, "");
}

// Which name finds which record, through the index and around it.
TEST(UserSearch, NamesHandlesDeletedAndIndexStates) {
  BbsFixture bbs;
  bbs.AddUser("Ann Other");
  bbs.AddUser("John Smith", "Smithy").ForwardTo = "Jane";
  bbs.AddUser("Gone User").Attribute = UserDeleted;
  bbs.AddUser("ÉMILE Zola");
  bbs.WriteAll();
  GlobalCfg g = bbs.Load();

  struct Case {
    const char* name;
    int record;  // -1: nobody
  } cases[] = {
      {" john   smith ", 1},  // trimmed, upper case, single blanks
      {"SMITHY", 1},          // the handle
      {"Ann Other", 0},
      {"Gone User", -1},      // deleted, although the index points at it
      {"", -1},
      {"   ", -1},
      {"émile zola", -1},     // only a to z are folded
      {"ÉMILE ZOLA", 3},
      {"Nobody Here", -1},
  };
  const std::string full = bbs.dir.Read("usersidx.bbs");
  const std::string_view indexes[] = {"as written", "missing", "empty", "7 bytes", "stale"};
  for (std::string_view state : indexes) {
    std::string idx = full;
    if (state == "empty") idx.clear();
    if (state == "7 bytes") idx.resize(7);
    if (state == "stale") std::swap_ranges(idx.begin(), idx.begin() + 8, idx.begin() + 8);  // 0 and 1 swapped
    if (state == "missing")
      ASSERT_TRUE(platform::Remove(bbs.dir.Sub("usersidx.bbs")));
    else
      bbs.dir.Write("usersidx.bbs", idx);
    for (const auto& c : cases) {
      auto u = Search(g, c.name).value();
      SCOPED_TRACE(std::string(state) + ": \"" + c.name + "\"");
      if (c.record < 0) {
        EXPECT_FALSE(u.has_value());
      } else {
        ASSERT_TRUE(u.has_value());
        EXPECT_EQ(u->Record, c.record);
        EXPECT_FALSE(u->Deleted());
      }
    }
  }
  auto john = Search(g, "john smith").value();
  ASSERT_TRUE(john);
  EXPECT_EQ(john->ForwardTo, "Jane");
}

// A run's user base answers from what it read until the next Recheck, and
// then reads the files again when the BBS changed them: a user added, a
// record changed in place (same size, a later time), the files removed.
TEST(UserBase, ChangesCountFromTheNextRecheck) {
  BbsFixture bbs;
  bbs.AddUser("John Smith").ForwardTo = "Jane";
  bbs.WriteAll();
  GlobalCfg g = bbs.Load();
  UserBase users(g);
  auto forward = [&](std::string_view name) {
    auto u = users.Search(name);
    EXPECT_TRUE(u) << u.error().text();
    return u && *u ? (*u)->ForwardTo : std::string("(nobody)");
  };
  EXPECT_EQ(forward("john smith"), "Jane");
  EXPECT_EQ(forward("New User"), "(nobody)");

  bbs.users[0].ForwardTo = "Joan";
  bbs.AddUser("New User");
  bbs.WriteAll();
  EXPECT_EQ(forward("New User"), "(nobody)");  // the same message: what was read
  users.Recheck();
  EXPECT_EQ(forward("new user"), "");
  EXPECT_EQ(forward("John Smith"), "Joan");

  const std::string file = bbs.dir.Sub("users.bbs");
  const auto was = std::filesystem::last_write_time(file);
  bbs.users[0].ForwardTo = "Jill";
  bbs.WriteAll();
  std::filesystem::last_write_time(file, was + std::chrono::seconds(1));  // written a moment later
  users.Recheck();
  EXPECT_EQ(forward("John Smith"), "Jill");

  ASSERT_TRUE(platform::Remove(file));
  ASSERT_TRUE(platform::Remove(bbs.dir.Sub("usersidx.bbs")));
  EXPECT_EQ(forward("John Smith"), "Jill");
  users.Recheck();
  EXPECT_EQ(forward("John Smith"), "(nobody)");
}

TEST(UserSearch, MissingFilesAndShortReadsFindNobody) {
  BbsFixture bbs;
  bbs.AddUser("John Smith");
  bbs.WriteAll();
  GlobalCfg g = bbs.Load();
  EXPECT_TRUE(Read(g, 0).value());
  EXPECT_FALSE(Read(g, 1).value());   // past the end
  EXPECT_FALSE(Read(g, -1).value());
  // An index entry that points past the end of USERS.BBS is passed over.
  std::string idx = bbs.dir.Read("usersidx.bbs");
  bbs.dir.Write("usersidx.bbs", idx + idx);
  bbs.dir.Write("users.bbs", bbs.dir.Read("users.bbs").substr(0, UserSize - 1));
  EXPECT_FALSE(Search(g, "John Smith").value());
  ASSERT_TRUE(platform::Remove(bbs.dir.Sub("users.bbs")));
  EXPECT_FALSE(Search(g, "John Smith").value());
}

// The user files are read from the candidate directory whose users.bbs is
// largest: here the system directory, not the (empty) message base one.
TEST(UserDir, LargestUserFileWins) {
  TempDir c;
  Drive drive('C', c.path());
  std::string ten;
  for (int i = 0; i < 10; ++i) {
    User u;
    u.Name = "User " + std::to_string(i);
    ten += EncodeUser(u);
  }
  c.Write("BBS/users.bbs", ten);
  c.Write("BBS/MSG/users.bbs", "");
  GlobalCfg g;
  g.CfgPath = "C:\\BBS\\CONFIG.RA";
  g.RaConfig.SysPath = "C:\\BBS\\";
  g.RaConfig.MsgBasePath = "C:\\BBS\\MSG\\";
  EXPECT_EQ(userDirs(g), (std::vector<std::string>{"C:\\BBS\\MSG", "C:\\BBS"}));
  EXPECT_EQ(userDir(g), "C:\\BBS");
  auto u = Search(g, "user 7").value();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Record, 7);

  // On equal sizes the earlier candidate wins; with none at all, the first.
  c.Write("BBS/MSG/users.bbs", ten);
  EXPECT_EQ(userDir(g), "C:\\BBS\\MSG");
  ASSERT_TRUE(platform::Remove("C:\\BBS\\MSG\\users.bbs"));
  ASSERT_TRUE(platform::Remove("C:\\BBS\\users.bbs"));
  EXPECT_EQ(userDir(g), "C:\\BBS\\MSG");
  EXPECT_EQ(Native(Path(g, "users.bbs")), Native("C:\\BBS\\MSG\\users.bbs"));
}

// Directories configured without a drive: on the configuration's volume,
// else below the configuration's own directory.
TEST(UserDir, DirectoriesWithoutDrive) {
  TempDir d;
  Drive drive('D', d.path());
  d.Write("NEW/BBS/CONFIG.RA", "");
  d.Write("NEW/BBS/MSGBASE/.keep", "");
  GlobalCfg g;
  g.CfgPath = "D:\\NEW\\BBS\\CONFIG.RA";
  g.RaConfig.SysPath = "\\BBS\\";
  g.RaConfig.MsgBasePath = "\\BBS\\MSGBASE\\";
  EXPECT_EQ(Native(absDir(g, g.RaConfig.MsgBasePath)), Native("D:\\NEW\\BBS\\MSGBASE"));
  // The system directory itself has nothing below the configuration's: it
  // stays on the volume, where it would be.
  EXPECT_EQ(absDir(g, g.RaConfig.SysPath), "D:\\BBS");

  // Once D:\BBS\MSGBASE exists it is taken as written.
  d.Write("BBS/MSGBASE/.keep", "");
  EXPECT_EQ(absDir(g, g.RaConfig.MsgBasePath), "D:\\BBS\\MSGBASE");

  // Absolute paths stay; relative ones hang below the system directory.
  EXPECT_EQ(absDir(g, "E:\\ELSE\\"), "E:\\ELSE");
  EXPECT_EQ(absDir(g, "\\\\host\\share\\bbs"), "\\\\host\\share\\bbs");
  EXPECT_EQ(Native(absDir(g, "USERS")), Native("D:\\BBS\\USERS"));
  EXPECT_EQ(absDir(g, "  "), "");
}

}  // namespace
}  // namespace quorvin::bbs::userbase
