#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/path_cache.h"
#include "platform/system.h"
#include "support/held_lock.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace quorvin::platform {
namespace {

using testing::TempDir;

TEST(Paths, JoinAndSplit) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {{"", "x", "x"},
               {"C:\\BBS\\", "runmail.lck", "C:\\BBS\\runmail.lck"},
               {"/srv/bbs", "x", "/srv/bbs/x"},
               {"/srv/bbs/", "/x", "/srv/bbs/x"},
               {"C:", "config.ra", "C:config.ra"}};
  for (const auto& c : cases) EXPECT_EQ(Join(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  struct Split {
    const char* path;
    const char* dir;
  } splits[] = {
      {"C:\\BBS\\SYS\\CONFIG.RA", "C:\\BBS\\SYS"}, {"C:\\CONFIG.RA", "C:\\"}, {"CONFIG.RA", ""}, {"/CONFIG.RA", "/"}};
  for (const auto& s : splits) EXPECT_EQ(DirName(s.path), s.dir) << s.path;
  EXPECT_EQ(BaseName("C:\\BBS\\X.JDX"), "X.JDX");
}

TEST(Paths, TrailingSeparatorsAndDrives) {
  struct Case {
    const char* path;
    const char* stripped;
  } cases[] = {{"C:\\BBS\\", "C:\\BBS"}, {"/srv/bbs//", "/srv/bbs"}, {"a\\/\\", "a"},
               {"\\", ""},           {"", ""},               {"C:\\BBS", "C:\\BBS"}};
  for (const auto& c : cases) EXPECT_EQ(StripTrailingSeps(c.path), c.stripped) << c.path;
  EXPECT_TRUE(HasDrive("C:"));
  EXPECT_TRUE(HasDrive("q:\\x"));
  EXPECT_FALSE(HasDrive("1:\\x"));
  EXPECT_FALSE(HasDrive("C"));
  EXPECT_FALSE(HasDrive("\\C:"));
}

TEST(Paths, BackslashesDriveMapAndCaseBlindLookup) {
  TempDir d;
  d.Write("BBS/MsgBase/MAIL.JHR", "jam");
  auto vars = std::make_unique<testing::EnvVars>();
  vars->Set("QUORVIN_DRIVE_Q", d.path());
  // Backslashes, a mapped drive letter and components written in other case.
  auto data = ReadFile("q:\\bbs\\msgbase\\mail.jhr");
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(*data, "jam");
  EXPECT_EQ(NativePath("Q:\\BBS\\MSGBASE\\mail.jhr"), d.path() + "/BBS/MsgBase/MAIL.JHR");
  // A new file is created under the name as written, in the resolved directory.
  auto f = File::Open("Q:\\bbs\\MSGBASE\\new.jdx", File::kWrite | File::kCreate);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_TRUE(Exists(d.path() + "/BBS/MsgBase/new.jdx"));
  vars.reset();
  // Without the variable the drive path names nothing and says so.
  auto missing = ReadFile("Q:\\BBS\\MSGBASE\\MAIL.JHR");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open Q:\\BBS\\MSGBASE\\MAIL.JHR: No such file or directory");
  EXPECT_TRUE(missing.error().is_not_found());
}

// The run's cache of directory names answers every look-up as the system
// does: a table of paths in a tree with names of mixed case, each resolved
// without a cache and then twice with one (the second time from memory).
TEST(PathCache, ResolvesAsTheSystemDoes) {
  TempDir d;
  d.Write("BBS/MsgBase/MAIL.JHR", "upper");
  d.Write("BBS/MsgBase/Mail.jhr", "mixed");  // sorts after MAIL.JHR: not the first match
  d.Write("BBS/MsgBase/email.jdx", "");
  d.Write("BBS/Sys/users.bbs", "");
  ASSERT_EQ(::symlink("MsgBase", d.Sub("BBS/link").c_str()), 0);
  const std::string r = d.path();
  const std::vector<std::string> paths = {
      r + "/BBS/MsgBase/MAIL.JHR",  r + "/bbs/msgbase/mail.jhr", r + "/BBS/MSGBASE/Mail.jhr",
      r + "/bbs/MSGBASE/EMAIL.JDX", r + "/bbs/msgbase/email.jhd", r + "/bbs/nothere/users.bbs",
      r + "/BBS/sys/USERS.BBS",     r + "/bbs/LINK/mail.JHR",     r + "/bbs/sys/../msgbase/MAIL.jhr",
      r + "/BBS//MsgBase/",         r + "/bbs/msgbase/",          r + "/bbs/msgbase/new.jhd",
  };
  std::vector<std::string> want;
  for (const auto& p : paths) want.push_back(NativePath(p));
  EXPECT_EQ(want[1], r + "/BBS/MsgBase/MAIL.JHR");  // the first of two matches in name order
  EXPECT_EQ(want[3], r + "/BBS/MsgBase/email.jdx");
  EXPECT_EQ(want[4], r + "/BBS/MsgBase/email.jhd");  // missing: the name as written
  PathCache cache;
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(NativePath(paths[i]), want[i]) << paths[i];
  // Every directory on the ways was read once, whatever its spelling: the
  // root's ancestors, the root, BBS, MsgBase (also as "link" and
  // "sys/.."), and Sys.
  std::uint64_t dirs = 0;
  for (std::string p = r; !p.empty() && p != "/"; p = DirName(p)) ++dirs;
  EXPECT_EQ(cache.listings(), dirs + 1 + 3);
}

// What the program itself changes through the file layer reaches the
// names remembered, without reading a directory again: files created
// (also through another spelling of the directory, and through Dir),
// renamed and removed, and a directory made, with files made in it.
TEST(PathCache, SeesWhatTheRunChanges) {
  testing::TestEnv env;
  TempDir d;
  d.Write("MSGBASE/MAIL.JHR", "jam");
  ASSERT_EQ(::symlink("MSGBASE", d.Sub("alias").c_str()), 0);
  const std::string base = d.path() + "/msgbase/";
  PathCache cache;
  EXPECT_EQ(NativePath(base + "email.jhd"), d.path() + "/MSGBASE/email.jhd");  // not there
  EXPECT_EQ(NativePath(base + "mail.jhr"), d.path() + "/MSGBASE/MAIL.JHR");
  const std::uint64_t read = cache.listings();

  // Made under one case, found under another; made through the link,
  // found through the real name.
  ASSERT_TRUE(File::Open(base + "EMAIL.JHD", File::kWrite | File::kCreate));
  EXPECT_EQ(NativePath(base + "email.jhd"), d.path() + "/MSGBASE/EMAIL.JHD");
  ASSERT_TRUE(WriteFileAtomic(d.path() + "/alias/Queue.Tvk", "q"));
  EXPECT_EQ(*ReadFile(base + "QUEUE.TVK"), "q");
  EXPECT_EQ(NativePath(base + "queue.tvk.tmp"), d.path() + "/MSGBASE/queue.tvk.tmp");  // renamed away
  ASSERT_TRUE(Rename(base + "queue.tvk", base + "Moved.Tvk"));
  EXPECT_EQ(NativePath(base + "QUEUE.TVK"), d.path() + "/MSGBASE/QUEUE.TVK");
  EXPECT_EQ(NativePath(base + "moved.tvk"), d.path() + "/MSGBASE/Moved.Tvk");
  ASSERT_TRUE(Remove(base + "MAIL.jhr"));
  EXPECT_EQ(NativePath(base + "mail.jhr"), d.path() + "/MSGBASE/mail.jhr");
  EXPECT_FALSE(Exists(base + "mail.jhr"));

  // A new directory and what is made in it, by path and through Dir.
  ASSERT_TRUE(MakeDirs(base + "Attach/AT0001"));
  ASSERT_TRUE(File::Open(base + "attach/at0001/File.Txt", File::kWrite | File::kCreate));
  EXPECT_EQ(NativePath(base + "ATTACH/at0001/file.txt"), d.path() + "/MSGBASE/Attach/AT0001/File.Txt");
  auto dir = Dir::Open(base + "attach/AT0001");
  ASSERT_TRUE(dir) << dir.error().text();
  ASSERT_TRUE(dir->CreateNew(".part"));
  ASSERT_TRUE(dir->RenameNoReplace(".part", "Second.Bin"));
  EXPECT_EQ(NativePath(base + "attach/at0001/SECOND.BIN"), d.path() + "/MSGBASE/Attach/AT0001/Second.Bin");
  EXPECT_EQ(NativePath(base + "attach/at0001/.PART"), d.path() + "/MSGBASE/Attach/AT0001/.PART");
  ASSERT_TRUE(dir->Remove("Second.Bin"));
  EXPECT_EQ(NativePath(base + "attach/at0001/second.bin"), d.path() + "/MSGBASE/Attach/AT0001/second.bin");
  // Only the new directories were read, each once.
  EXPECT_EQ(cache.listings(), read + 2);

  // A directory removed and made again under another case: nothing of the
  // old one is taken for the new one.
  ASSERT_TRUE(Remove(base + "attach/at0001/file.txt"));
  ASSERT_TRUE(Remove(base + "attach/at0001"));
  ASSERT_TRUE(MakeDirs(base + "attach/at0001"));
  EXPECT_EQ(NativePath(base + "attach/AT0001/FILE.TXT"), d.path() + "/MSGBASE/Attach/at0001/FILE.TXT");
}

// Without a cache, and once one has ended, the system is asked every time:
// a file made behind the program's back is found.
TEST(PathCache, OnlyWhileItLives) {
  TempDir d;
  d.Write("MsgBase/a", "");
  const std::string p = d.path() + "/msgbase/email.jhd";
  {
    PathCache cache;
    EXPECT_EQ(NativePath(p), d.path() + "/MsgBase/email.jhd");
  }
  d.Write("MsgBase/EMAIL.JHD", "");
  EXPECT_EQ(NativePath(p), d.path() + "/MsgBase/EMAIL.JHD");
  PathCache cache;
  EXPECT_EQ(NativePath(p), d.path() + "/MsgBase/EMAIL.JHD");
}

TEST(Files, AtomicReplaceAndInjectedFaults) {
  testing::TestEnv env;
  TempDir d;
  std::string p = d.Sub("queue.tvk");
  ASSERT_TRUE(WriteFileAtomic(p, "old"));
  EXPECT_EQ(*ReadFile(p), "old");
  ASSERT_TRUE(WriteFileAtomic(p, "new"));
  EXPECT_EQ(*ReadFile(p), "new");
  EXPECT_FALSE(Exists(p + ".tmp"));

  for (const char* op : {"write", "sync", "rename"}) {
    env.fault = [op](std::string_view o, std::string_view) {
      return o == op ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
    };
    auto s = WriteFileAtomic(p, "lost");
    env.fault = nullptr;
    ASSERT_FALSE(s) << op;
    EXPECT_EQ(s.error().code(), std::errc::no_space_on_device);
    EXPECT_EQ(*ReadFile(p), "new") << op;  // the old content stays whole
    EXPECT_FALSE(Exists(p + ".tmp")) << op;
  }
}

TEST(Files, ExclusiveCreatePositionedIoAndListing) {
  TempDir d;
  std::string p = d.Sub("lock");
  auto a = File::Open(p, File::kWrite | File::kCreate | File::kExclusive);
  ASSERT_TRUE(a);
  EXPECT_FALSE(File::Open(p, File::kWrite | File::kCreate | File::kExclusive));
  ASSERT_TRUE(a->WriteAt(4, "xy"));
  auto r = File::Open(p, File::kRead);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->ReadAt(0, 100), std::string("\0\0\0\0xy", 6));
  EXPECT_EQ(*r->ReadAt(5, 1 << 30), "y");  // never more than is there
  EXPECT_EQ(*r->ReadAt(50, 10), "");
  d.Write("b", "");
  d.Write("a", "");
  EXPECT_EQ(*ListDir(d.path()), (std::vector<std::string>{"a", "b", "lock"}));
  EXPECT_FALSE(File::Open(d.path(), File::kRead));  // a directory is not a readable file
}

// A directory opened once: its path looked up without regard to case, the
// names inside used as given; nothing is ever replaced, no name leads out
// of it, and the fault seam sees the calls under the directory's path.
TEST(Files, DirMakesAndRenamesWithoutReplacing) {
  testing::TestEnv env;
  TempDir d;
  d.Write("Drop/old.txt", "old");
  auto vars = std::make_unique<testing::EnvVars>();
  vars->Set("QUORVIN_DRIVE_Q", d.path());
  auto dir = Dir::Open("Q:\\DROP");
  vars.reset();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(dir->path(), "Q:\\DROP");

  auto f = dir->CreateNew("new.tmp");
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE(f->Write("new"));
  ASSERT_TRUE(f->Close());
  auto taken = dir->CreateNew("old.txt");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), std::errc::file_exists);
  auto clash = dir->RenameNoReplace("new.tmp", "old.txt");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().code(), std::errc::file_exists);
  EXPECT_EQ(d.Read("Drop/old.txt"), "old");
  ASSERT_TRUE(dir->RenameNoReplace("new.tmp", "new.txt"));
  EXPECT_EQ(d.Read("Drop/new.txt"), "new");
  auto names = dir->List();
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"new.txt", "old.txt"}));

  const std::vector<std::string> notOneElement = {"", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3)};
  for (const auto& bad : notOneElement) {
    auto r = dir->CreateNew(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), std::errc::invalid_argument) << bad;
    EXPECT_EQ(dir->RenameNoReplace("new.txt", bad).error().code(), std::errc::invalid_argument) << bad;
  }
  EXPECT_FALSE(Exists(d.Sub("x")));

  env.fault = [](std::string_view op, std::string_view path) {
    return op == "rename" && path == "Q:\\DROP/gone.txt" ? std::make_error_code(std::errc::io_error)
                                                         : std::error_code{};
  };
  EXPECT_EQ(dir->RenameNoReplace("new.txt", "gone.txt").error().code(), std::errc::io_error);
  env.fault = nullptr;
  ASSERT_TRUE(dir->Remove("new.txt"));
  EXPECT_FALSE(Exists(d.Sub("Drop/new.txt")));
}

TEST(Files, RecordLockWaitsThenFails) {
  TempDir d;
  std::string p = d.Write("base.jhr", "JAM");
  auto f = File::Open(p, File::kRead | File::kWrite);
  ASSERT_TRUE(f);
  {
    testing::HeldLock other(p);
    ASSERT_TRUE(other.ok());
    auto s = f->Lock(0, 1, 120);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().code() == std::errc::resource_unavailable_try_again ||
                s.error().code() == std::errc::permission_denied)
        << s.error().text();
    EXPECT_EQ(s.error().text().rfind("lock " + p + ": ", 0), 0u) << s.error().text();
    ASSERT_TRUE(f->Lock(1, 1, 0));  // other bytes are free
    ASSERT_TRUE(f->Unlock(1, 1));
  }
  ASSERT_TRUE(f->Lock(0, 1, 0));
  EXPECT_FALSE(testing::CanLock(p));  // held against other programs
  ASSERT_TRUE(f->Unlock(0, 1));
  EXPECT_TRUE(testing::CanLock(p));
}

// The clock and the console are the current environment's: a test's while
// it lives, the operating system's again once it ends (nested ones too).
TEST(Env, CurrentWhileItLives) {
  {
    testing::TestEnv env;
    env.clock = 1000;
    EXPECT_EQ(Now(), 1000);
    EXPECT_EQ(NowNanos(), 1000000000000);
    env.Capture();
    Out("a\n");
    {
      testing::TestEnv inner;
      inner.Capture();
      Out("b\n");
      EXPECT_GT(Now(), 1700000000);  // the inner one follows the real clock
      EXPECT_EQ(inner.out, "b\n");
    }
    Out("c\n");
    EXPECT_EQ(Now(), 1000);
    EXPECT_EQ(env.out, "a\nc\n");
  }
  EXPECT_EQ(&CurrentEnv(), &OsEnv());
  EXPECT_GT(Now(), 1700000000);
}

// Every byte the buffer held is zero afterwards, also those past the size
// (a string once longer) and those of a string moved from, whose short
// buffer keeps its bytes.
TEST(Secrets, WipeClearsTheWholeBuffer) {
  std::string longer(100, 'p');
  longer.resize(10);
  std::string shortOne = "s3cret-pw";
  std::string moved = "short-pw";
  std::string target = std::move(moved);
  for (std::string* s : {&longer, &shortOne, &moved}) {
    const char* buf = s->data();
    const std::size_t cap = s->capacity();
    WipeSecret(*s);
    EXPECT_TRUE(s->empty());
    ASSERT_EQ(s->data(), buf);  // the same buffer, still the string's own
    for (std::size_t i = 0; i < cap; i++) ASSERT_EQ(buf[i], '\0') << i;
  }
  EXPECT_EQ(target, "short-pw");
}

}  // namespace
}  // namespace quorvin::platform
