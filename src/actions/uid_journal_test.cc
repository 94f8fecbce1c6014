#include "actions/uid_journal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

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
  dir.Write("email_in.uid", "other.example:110 bob x1 - -\n");

  auto j = uidJournal::Load(path, "POP.Example", 995, "john smith%1\xe9");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_TRUE(j->mine().empty());
  ASSERT_TRUE(j->Add("id-1", queue::StoredRecord{0, 0x0123abcd}));
  ASSERT_TRUE(j->Add("id-2", std::nullopt));
  EXPECT_EQ(dir.Read("email_in.uid"),
            "other.example:110 bob x1 - -\n"
            "pop.example:995 john%20smith%251%E9 id-1 0 0123abcd\n"
            "pop.example:995 john%20smith%251%E9 id-2 - -\n");

  auto again = uidJournal::Load(path, "pop.example", 995, "john smith%1\xe9");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->mine().size(), 2u);
  ASSERT_TRUE(again->mine().at("id-1"));
  EXPECT_EQ(again->mine().at("id-1")->offset, 0u);
  EXPECT_EQ(again->mine().at("id-1")->crc, 0x0123abcdu);
  EXPECT_FALSE(again->mine().at("id-2"));
  ASSERT_TRUE(again->Keep({"id-1"}));  // id-2 no longer on the server
  EXPECT_EQ(dir.Read("email_in.uid"),
            "other.example:110 bob x1 - -\npop.example:995 john%20smith%251%E9 id-1 0 0123abcd\n");
  ASSERT_TRUE(again->Clear());
  EXPECT_EQ(dir.Read("email_in.uid"), "other.example:110 bob x1 - -\n");

  auto other = uidJournal::Load(path, "other.example", 110, "bob");
  ASSERT_TRUE(other);
  ASSERT_EQ(other->mine().size(), 1u);
  EXPECT_EQ(other->mine().count("x1"), 1u);
  ASSERT_TRUE(other->Clear());
  EXPECT_FALSE(platform::Exists(path));  // nothing left: the file goes

  EXPECT_TRUE(uidStorable(std::string(70, 'u')));
  EXPECT_FALSE(uidStorable(std::string(71, 'u')));
  EXPECT_FALSE(uidStorable("a b"));
  EXPECT_FALSE(uidStorable(""));
}

// The last two fields are read only in the form they are written: a line
// with anything else there (the older three-field form too) makes the file
// damaged, so that nothing is deleted because of it.
TEST(UidJournal, RecordFieldsReadOneWay) {
  const std::string own = "h:1 u id ";
  for (const char* ok : {"0 00000000", "18446744073709551615 ffffffff", "521 0a1b2c3d", "- -"}) {
    uidJournal j = uidJournal::Parse("j", "h", 1, "u", own + ok + "\n");
    EXPECT_FALSE(j.damaged()) << ok;
    EXPECT_EQ(j.mine().size(), 1u) << ok;
  }
  for (const char* bad : {"", "0", "0 0", "00 00000000", "0 0000000", "0 000000000", "0 0A1B2C3D", "-1 00000000",
                          "18446744073709551616 00000000", "- 00000000", "0 -", "0  00000000", "0 00000000 x",
                          "+1 00000000"}) {
    uidJournal j = uidJournal::Parse("j", "h", 1, "u", "h:1 u old - -\n" + own + bad + "\n");
    EXPECT_TRUE(j.damaged()) << bad;
    EXPECT_TRUE(j.mine().empty()) << bad;
  }
  EXPECT_TRUE(uidJournal::Parse("j", "h", 1, "u", "h:1 u id\n").damaged());  // the three-field form
}

// Verify keeps a line only while the queue holds its record byte for byte.
// The queue here holds three records; lines name them, and the queue is
// then changed as a power cut or a toss leaves it.
TEST(UidJournal, VerifyKeepsOnlyLinesWhoseRecordIsThere) {
  testing::TempDir dir;
  const std::string queuePath = dir.Sub("email_in.tvk");
  const std::string path = uidJournalPath(queuePath);
  auto out = queue::Appender::Open(queuePath);
  ASSERT_TRUE(out);
  std::vector<queue::StoredRecord> recs;
  for (const char* body : {"first", "second", "third"}) {
    auto r = out->Add("jdoe", 1, 1, body, true);
    ASSERT_TRUE(r);
    recs.push_back(*r);
  }
  const std::string bytes = dir.Read("email_in.tvk");
  // What the append gave is the record's place and the CRC of its bytes.
  ASSERT_EQ(recs[1].offset, queue::NewsArticleSize + 6);
  EXPECT_EQ(recs[1].crc,
            queue::recordCrc(std::string_view(bytes).substr(recs[1].offset, recs[2].offset - recs[1].offset)));
  EXPECT_EQ(queue::recordCrc("123456789"), 0xCBF43926u);  // the common CRC-32

  struct Case {
    const char* what;
    std::string queue;  // "" removes it
    std::set<std::string> left;
  } cases[] = {
      {"all there", bytes, {"a", "b", "c", "none"}},
      {"cut inside the last record", bytes.substr(0, recs[2].offset + 524), {"a", "b", "none"}},
      {"cut right before the last record", bytes.substr(0, recs[2].offset), {"a", "b", "none"}},
      {"cut inside the second header", bytes.substr(0, recs[1].offset + 100), {"a", "none"}},
      {"a byte differs", [&] {
         std::string b = bytes;
         b[recs[1].offset + 113] ^= 1;  // the second record's Attribute
         return b;
       }(), {"a", "c", "none"}},
      {"queue gone", "", {"none"}},
      {"queue damaged", std::string(600, '\xff'), {"none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.queue.empty())
      (void)platform::Remove(queuePath);
    else
      dir.Write("email_in.tvk", c.queue);
    std::string journal = fmt::format("h:1 u a {} {:08x}\n", recs[0].offset, recs[0].crc) +
                          fmt::format("h:1 u b {} {:08x}\n", recs[1].offset, recs[1].crc) +
                          fmt::format("h:1 u c {} {:08x}\n", recs[2].offset, recs[2].crc) +
                          // not where a record starts:
                          fmt::format("h:1 u off {} {:08x}\n", recs[1].offset + 1, recs[1].crc) +
                          "h:1 u none - -\nh:2 u other 0 00000000\n";
    dir.Write("email_in.uid", journal);
    auto j = uidJournal::Load(path, "h", 1, "u");
    ASSERT_TRUE(j);
    ASSERT_EQ(j->mine().size(), 5u);
    EXPECT_EQ(j->Verify(queuePath), 5 - c.left.size());
    std::set<std::string> left;
    for (const auto& e : j->mine()) left.insert(e.first);
    EXPECT_EQ(left, c.left);
    // The lines that went leave the file with the next Keep; another
    // account's lines are never checked nor dropped.
    ASSERT_TRUE(j->Keep(left));
    auto again = uidJournal::Load(path, "h", 1, "u");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->mine().size(), c.left.size());
    EXPECT_NE(dir.Read("email_in.uid").find("h:2 u other 0 00000000\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvin::actions
