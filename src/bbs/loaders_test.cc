// The loaders of the BBS's files on a file that is missing and on one that
// is there but cannot be read (a directory in its place, which stops root
// too): missing reads as what a BBS without the file has, unreadable is an
// error naming the file as the operating system knows it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include "bbs/areas.h"
#include "bbs/fdb.h"
#include "bbs/files.h"
#include "bbs/userbase.h"
#include "platform/fs.h"
#include "support/bbs_fixture.h"

namespace quorvin::bbs {
namespace {

using testing::BbsFixture;

// How much a loader read: records, users found, descriptions.
using LoadFn = std::function<Result<std::size_t>(const GlobalCfg&)>;

template <class T>
Result<std::size_t> Count(const Result<std::vector<T>>& r) {
  if (!r) return Fail(r.error());
  return r->size();
}

template <class T>
Result<std::size_t> Found(const Result<std::optional<T>>& r) {
  if (!r) return Fail(r.error());
  return std::size_t{r->has_value() ? 1u : 0u};
}

files::FilesArea FileArea(const GlobalCfg& g) { return files::LoadAll(g).value().at(0); }

struct LoaderCase {
  const char* file;       // below the system directory
  std::size_t present;    // what the loader reads from the fixture
  std::size_t missing;    // what it reads without the file
  LoadFn load;
};

void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.file; }

const LoaderCase kCases[] = {
    {"MESSAGES.RA", 2, 0, [](const GlobalCfg& g) { return Count(LoadAll(g)); }},
    {"MESSAGES.TVK", 1, 0, [](const GlobalCfg& g) { return Count(LoadTvkMessages(g)); }},
    {"AKAS.BBS", 1, 0,
     [](const GlobalCfg& g) -> Result<std::size_t> {
       auto a = GetAddress(&g, 10);
       if (!a) return Fail(a.error());
       return std::size_t{*a == Addr{} ? 0u : 1u};
     }},
    {"FILES.RA", 1, 0, [](const GlobalCfg& g) { return Count(files::LoadAll(g)); }},
    // The index hit is confirmed against USERS.BBS, which is gone.
    {"users.bbs", 1, 0, [](const GlobalCfg& g) { return Found(userbase::Search(g, "John Smith")); }},
    {"users.bbs", 1, 0, [](const GlobalCfg& g) { return Found(userbase::Read(g, 0)); }},
    // Without the index the walk over USERS.BBS still finds the user.
    {"usersidx.bbs", 1, 1, [](const GlobalCfg& g) { return Found(userbase::Search(g, "John Smith")); }},
    {"filebase/hdr/fdb1.hdr", 2, 0,
     [](const GlobalCfg& g) { return Count(files::ReadFDB(g, FileArea(g))); }},
    {"filebase/txt/fdb1.txt", 1, 0,
     [](const GlobalCfg& g) -> Result<std::size_t> {
       auto ents = files::ReadFDB(g, FileArea(g));
       if (!ents) return Fail(ents.error());
       std::size_t described = 0;
       for (const auto& e : *ents) described += e.Desc.empty() ? 0 : 1;
       return described;
     }},
};

class Loaders : public ::testing::TestWithParam<LoaderCase> {
 protected:
  void SetUp() override {
    bbs.AddArea(1, "email", "inet.mail");
    bbs.AddArea(2, "news");
    bbs.akas = {Addr{2, 280, 9, 0}};
    bbs.AddUser("John Smith");
    bbs.WriteAll();
    g = bbs.Load();
    files::FilesArea fa;
    fa.AreaNum = 1;
    fa.Name = "attachments";
    fa.FilePath = bbs.dir.Sub("files1");
    bbs.dir.Write("FILES.RA", files::EncodeFilesArea(fa));
    files::Entry described, bare;
    described.Hdr.Name = "a.txt";
    described.Desc = "the first file";
    bare.Hdr.Name = "b.txt";
    ASSERT_TRUE(files::WriteFDB(g, fa, {described, bare}));
  }
  BbsFixture bbs;
  GlobalCfg g;
};

TEST_P(Loaders, MissingReadsAsEmptyAndUnreadableIsAnErrorNamingTheFile) {
  const LoaderCase& c = GetParam();
  SCOPED_TRACE(c.file);
  const std::string native = bbs.dir.Sub(c.file);
  auto read = c.load(g);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, c.present);

  ASSERT_TRUE(platform::Remove(native));
  read = c.load(g);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, c.missing);

  bbs.dir.Write(std::string(c.file) + "/x", "");
  read = c.load(g);
  ASSERT_FALSE(read) << "read " << *read;
  EXPECT_EQ(read.error().kind(), ErrorKind::kFile);
  EXPECT_NE(read.error().text().find("cannot read " + native + ": "), std::string::npos) << read.error().text();
}

INSTANTIATE_TEST_SUITE_P(EveryFile, Loaders, ::testing::ValuesIn(kCases));

TEST(Loaders, UnreadableTextFileIsNotOverwritten) {
  BbsFixture bbs;
  bbs.WriteAll();
  GlobalCfg g = bbs.Load();
  files::FilesArea fa;
  fa.AreaNum = 1;
  fa.FilePath = bbs.dir.Sub("files1");
  bbs.dir.Write("filebase/txt/fdb1.txt/x", "");
  files::Entry e;
  e.Hdr.Name = "a.txt";
  e.Desc = "new";
  auto s = files::WriteFDB(g, fa, {e});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find(bbs.dir.Sub("filebase/txt/fdb1.txt")), std::string::npos) << s.error().text();
  EXPECT_FALSE(platform::Exists(bbs.dir.Sub("filebase/hdr/fdb1.hdr")));  // nothing written
}

// The configuration is found only among regular files, so only a file that
// may not be read stands in the way; root reads every file.
TEST(Loaders, ConfigurationThatCannotBeReadIsAnError) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files of mode 000";
  for (const char* file : {"CONFIG.RA", "CONFIG.TVK"}) {
    SCOPED_TRACE(file);
    BbsFixture bbs;
    bbs.WriteAll();
    ASSERT_EQ(chmod(bbs.dir.Sub(file).c_str(), 0), 0);
    auto g = Load(bbs.dir.path(), "");
    ASSERT_FALSE(g);
    EXPECT_NE(g.error().text().find("cannot read " + bbs.dir.Sub(file) + ": "), std::string::npos)
        << g.error().text();
  }
}

}  // namespace
}  // namespace quorvin::bbs
