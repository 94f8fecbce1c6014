#include "actions/uid_journal.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace quorvin::actions {
namespace {

// The file as other programs see it: an account's lines written in the
// documented form (host in lower case, odd bytes of the names as %XX),
// appended whole, read back, and cleared without touching other accounts.
TEST(UidJournal, LinesRoundTripPerAccount) {
  testing::TempDir dir;
  const std::string path = dir.Sub("email_in.uid");
  EXPECT_EQ(uidJournalPath(dir.Sub("email_in.tvk")), path);
  dir.Write("email_in.uid", "other.example:110 bob x1\n");

  auto j = uidJournal::Load(path, "POP.Example", 995, "john smith%1\xe9");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_TRUE(j->mine().empty());
  ASSERT_TRUE(j->Add("id-1"));
  ASSERT_TRUE(j->Add("id-2"));
  EXPECT_EQ(dir.Read("email_in.uid"),
            "other.example:110 bob x1\n"
            "pop.example:995 john%20smith%251%E9 id-1\n"
            "pop.example:995 john%20smith%251%E9 id-2\n");

  auto again = uidJournal::Load(path, "pop.example", 995, "john smith%1\xe9");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->mine(), (std::set<std::string>{"id-1", "id-2"}));
  ASSERT_TRUE(again->Keep({"id-2"}));  // id-1 no longer on the server
  EXPECT_EQ(dir.Read("email_in.uid"), "other.example:110 bob x1\npop.example:995 john%20smith%251%E9 id-2\n");
  ASSERT_TRUE(again->Clear());
  EXPECT_EQ(dir.Read("email_in.uid"), "other.example:110 bob x1\n");

  auto other = uidJournal::Load(path, "other.example", 110, "bob");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->mine(), (std::set<std::string>{"x1"}));
  ASSERT_TRUE(other->Clear());
  EXPECT_FALSE(platform::Exists(path));  // nothing left: the file goes

  EXPECT_TRUE(uidStorable(std::string(70, 'u')));
  EXPECT_FALSE(uidStorable(std::string(71, 'u')));
  EXPECT_FALSE(uidStorable("a b"));
  EXPECT_FALSE(uidStorable(""));
}

}  // namespace
}  // namespace quorvin::actions
