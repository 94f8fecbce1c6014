#include "queue/queue.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "platform/fs.h"
#include "support/kill_rounds.h"
#include "support/queue_files.h"
#include "support/queue_fixture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace quorvin::queue {
namespace {

using testing::AddMsgToBase;
using testing::appendNewsArticle;
using testing::MarkTossed;
using testing::PurgeSentBase;
using testing::QueueRecord;
using testing::readNewsBody;
using testing::readNewsFile;
using testing::readNewsHeaders;
using testing::readNewsQueue;
using testing::rewriteNewsFile;
using testing::TempDir;
using ::testing::HasSubstr;
using namespace std::string_literals;

std::uint32_t U32At(std::string_view b, std::size_t off) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}

NewsArticle Art(std::string group, std::string body, std::int32_t attr = 0, std::int32_t sent = 0) {
  NewsArticle a;
  a.GroupName = std::move(group);
  a.ArticleNr = -1;
  a.AreaNum = 3;
  a.Attribute = attr;
  a.TimesSent = sent;
  a.Body = std::move(body);
  return a;
}

class QueueTest : public ::testing::Test {
 protected:
  testing::TestEnv env;
  TempDir dir_;
  std::string path_ = dir_.Sub("emailout.tvk");
};

TEST_F(QueueTest, AppendWritesTheRecordLayout) {
  ASSERT_TRUE(AddMsgToBase(path_, "alt.test", 7, -1, "", false));
  std::string raw = dir_.Read("emailout.tvk");
  ASSERT_EQ(raw.size(), 522u);
  EXPECT_EQ(raw[0], 8);
  EXPECT_EQ(raw.substr(1, 8), "alt.test");
  EXPECT_EQ(raw.substr(9, 92), std::string(92, '\0'));
  EXPECT_EQ(U32At(raw, 101), 0xFFFFFFFFu);  // ArticleNr -1
  EXPECT_EQ(U32At(raw, 105), 7u);
  EXPECT_EQ(U32At(raw, 109), 1u);  // BodyLen: the 0 byte alone
  EXPECT_EQ(U32At(raw, 113), 0u);
  EXPECT_EQ(U32At(raw, 117), 0u);
  EXPECT_EQ(raw.substr(121, 400), std::string(400, '\0'));
  EXPECT_EQ(raw[521], '\0');

  // A body that already ends in 0 is stored as it is; the e-mail flag.
  ASSERT_TRUE(AddMsgToBase(path_, "Bob", 2, 4, "Subject: x\r\n\r\nhi\0"s, true));
  raw = dir_.Read("emailout.tvk");
  ASSERT_EQ(raw.size(), 522u + 521 + 17);
  EXPECT_EQ(U32At(raw, 522 + 109), 17u);
  EXPECT_EQ(U32At(raw, 522 + 113), 2u);

  auto arts = readNewsFile(path_);
  ASSERT_TRUE(arts.has_value());
  ASSERT_EQ(arts->size(), 2u);
  EXPECT_EQ((*arts)[0].GroupName, "alt.test");
  EXPECT_EQ((*arts)[0].Body, "\0"s);
  EXPECT_FALSE((*arts)[0].Email());
  EXPECT_EQ((*arts)[1].Body, "Subject: x\r\n\r\nhi\0"s);
  EXPECT_EQ((*arts)[1].ArticleNr, 4);
  EXPECT_EQ((*arts)[1].AreaNum, 2);
  EXPECT_TRUE((*arts)[1].Email());
  EXPECT_FALSE((*arts)[1].Tossed());
}

TEST_F(QueueTest, GroupNameField) {
  struct {
    std::string in, out;
  } cases[] = {
      {std::string(120, 'g'), std::string(100, 'g')},
      {"Müller", "Müller"},
      {"5 €", "5 ?"},
  };
  for (const auto& c : cases) {
    NewsArticle a = decodeNewsHeader(encodeNewsHeader(Art(c.in, "")));
    EXPECT_EQ(a.GroupName, c.out);
  }
  NewsArticle z = decodeNewsHeader(std::string(520, '\x05'));
  EXPECT_EQ(z.GroupName, "");
  EXPECT_EQ(z.BodyLen, 0);
  EXPECT_EQ(z.AreaNum, 0);
}

TEST_F(QueueTest, DamagedFiles) {
  struct {
    const char* what;
    std::string raw;
    std::vector<std::pair<std::int32_t, std::size_t>> want;  // BodyLen, body size
  } cases[] = {
      // A record whose body runs past the end is a torn append: not read.
      {"body cut at the end", QueueRecord("g", 100, std::string(10, 'x')), {}},
      {"torn after a record", QueueRecord("a", 3, "ab\0"s) + QueueRecord("g", 100, std::string(10, 'x')), {{3, 3}}},
      {"stray bytes after", QueueRecord("g", 50, std::string(49, 'x') + '\0') + std::string(29, 's'), {{50, 50}}},
      {"only a short header", std::string(520, 'h'), {}},
      {"empty", "", {}},
      {"two records", QueueRecord("a", 3, "ab\0"s) + QueueRecord("b", 1, "\0"s), {{3, 3}, {1, 1}}},
  };
  for (const auto& c : cases) {
    dir_.Write("emailout.tvk", c.raw);
    auto arts = readNewsFile(path_);
    ASSERT_TRUE(arts.has_value()) << c.what;
    ASSERT_EQ(arts->size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*arts)[i].BodyLen, c.want[i].first) << c.what;
      EXPECT_EQ((*arts)[i].Body.size(), c.want[i].second) << c.what;
    }
  }

  // A negative length spoils the whole file.
  dir_.Write("emailout.tvk", QueueRecord("ok", 1, "\0"s) + QueueRecord("bad", -5, ""));
  auto bad = readNewsFile(path_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "damaged queue file " + path_ + " at offset 522: invalid article body length -5");

  // A missing file is empty; a path that cannot be read is an error.
  EXPECT_TRUE(readNewsFile(dir_.Sub("none.tvk"))->empty());
  EXPECT_FALSE(readNewsFile(dir_.path()).has_value());
}

TEST_F(QueueTest, BodyOverFiveMiBIsKeptWholeThroughARewrite) {
  // A file attach of a few MiB makes such a record; cutting it on reading
  // would post it cut and store it cut at the next rewrite.
  std::string big(MaxMsgBytes + 1000, 'b');
  big.back() = '\0';
  std::string file = QueueRecord("big", static_cast<std::int32_t>(big.size()), big) + QueueRecord("next", 2, "n\0"s);
  dir_.Write("emailout.tvk", file);
  auto arts = readNewsFile(path_);
  ASSERT_TRUE(arts.has_value());
  ASSERT_EQ(arts->size(), 2u);
  EXPECT_EQ((*arts)[0].Body, big);
  EXPECT_EQ((*arts)[0].BodyLen, static_cast<std::int32_t>(big.size()));
  EXPECT_EQ((*arts)[1].GroupName, "next");
  EXPECT_EQ((*arts)[1].Body, "n\0"s);
  ASSERT_TRUE(rewriteNewsFile(path_, *arts));
  EXPECT_EQ(dir_.Read("emailout.tvk"), file);
}

TEST_F(QueueTest, PurgeKeepsUnsentArticlesWithinTheLimit) {
  std::vector<NewsArticle> arts = {Art("a", "1", 0, 20), Art("b", "2", 0, 21), Art("c", "3", ArtTossed, 0),
                                   Art("d", "4", ArtEmail, 0), Art("e", "5", ArtTossed | ArtEmail, 3)};
  ASSERT_TRUE(rewriteNewsFile(path_, arts));
  auto kept = PurgeSentBase(path_, MaxSentTries);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, 2);
  auto left = readNewsFile(path_);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].GroupName, "a");
  EXPECT_EQ((*left)[0].Body, "1\0"s);
  EXPECT_EQ((*left)[0].BodyLen, 2);
  EXPECT_EQ((*left)[1].GroupName, "d");

  ASSERT_TRUE(rewriteNewsFile(path_, arts));
  EXPECT_EQ(*PurgeSentBase(path_, 0), 3);  // no limit: only the tossed go

  ASSERT_TRUE(rewriteNewsFile(path_, {Art("x", "", ArtTossed)}));
  EXPECT_EQ(*PurgeSentBase(path_, MaxSentTries), 0);
  EXPECT_FALSE(platform::Exists(path_));  // the last article purged: no file

  dir_.Write("emailout.tvk", QueueRecord("bad", -1, ""));
  EXPECT_FALSE(PurgeSentBase(path_, MaxSentTries).has_value());
  EXPECT_EQ(dir_.Read("emailout.tvk"), QueueRecord("bad", -1, ""));
}

TEST_F(QueueTest, RewriteRemovesStaleTmpAndEmptyQueue) {
  dir_.Write("emailout.tvk.tmp", "stale");
  ASSERT_TRUE(rewriteNewsFile(path_, {Art("a", "body")}));
  EXPECT_FALSE(platform::Exists(path_ + ".tmp"));
  EXPECT_EQ(readNewsFile(path_)->size(), 1u);

  dir_.Write("emailout.tvk.tmp", "stale");
  ASSERT_TRUE(rewriteNewsFile(path_, {}));
  EXPECT_FALSE(platform::Exists(path_));
  EXPECT_FALSE(platform::Exists(path_ + ".tmp"));
  auto none = readNewsFile(path_);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(QueueTest, FailedRewriteKeepsTheOldQueue) {
  ASSERT_TRUE(rewriteNewsFile(path_, {Art("old", "old body")}));
  std::string before = dir_.Read("emailout.tvk");
  for (const char* failing : {"open", "write", "sync", "rename"}) {
    env.fault = [failing](std::string_view op, std::string_view) -> std::error_code {
      if (op == failing) return std::make_error_code(std::errc::io_error);
      return {};
    };
    auto s = rewriteNewsFile(path_, {Art("new", "new body"), Art("new2", "x")});
    env.fault = nullptr;
    EXPECT_FALSE(s.has_value()) << failing;
    EXPECT_EQ(dir_.Read("emailout.tvk"), before) << failing;
    EXPECT_FALSE(platform::Exists(path_ + ".tmp")) << failing;
  }
}

TEST_F(QueueTest, AppendFailures) {
  env.fault = [](std::string_view op, std::string_view) -> std::error_code {
    if (op == "open") return std::make_error_code(std::errc::no_space_on_device);
    return {};
  };
  auto s = AddMsgToBase(path_, "g", 1, -1, "b", false);
  env.fault = nullptr;
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), std::errc::no_space_on_device);
  EXPECT_THAT(s.error().text(), HasSubstr("emailout.tvk"));
  EXPECT_FALSE(platform::Exists(path_));

  // A failed write is cut back: the file stays as it was, and the next
  // append lands right after the last whole record. A usual record is one
  // write; one with a large body is two (header, then body).
  ASSERT_TRUE(AddMsgToBase(path_, "first", 1, -1, "one", false));
  const std::string before = dir_.Read("emailout.tvk");
  const std::string large(100 * 1024, 'x');
  for (auto [body, failing] : {std::pair<std::string, int>{"body", 1}, {large, 1}, {large, 2}}) {
    int writes = 0;
    env.fault = [&writes, failing](std::string_view op, std::string_view) -> std::error_code {
      if (op == "write" && ++writes == failing) return std::make_error_code(std::errc::no_space_on_device);
      return {};
    };
    EXPECT_FALSE(AddMsgToBase(path_, "g", 1, -1, body, false).has_value()) << body.size() << " " << failing;
    env.fault = nullptr;
    EXPECT_EQ(dir_.Read("emailout.tvk"), before) << body.size() << " " << failing;
  }
  ASSERT_TRUE(AddMsgToBase(path_, "second", 1, -1, "two", false));
  EXPECT_EQ(dir_.Read("emailout.tvk"), before + QueueRecord("second", 4, "two\0"s, -1, 1));
}

// What a kill or a full disk leaves of an append: the last record cut at
// any byte of its header or body. The next append cuts it off and lands
// right after the last whole record; readers see the whole records only.
TEST_F(QueueTest, TornTailAtEveryByteTakesTheNextAppend) {
  const std::string whole = QueueRecord("alpha", 6, "first\0"s, -1, 1) + QueueRecord("beta", 7, "second\0"s, -1, 1);
  const std::string torn = QueueRecord("gamma", 40, std::string(39, 'g') + '\0', -1, 1);
  const std::string added = QueueRecord("delta", 6, "fresh\0"s, -1, 2);
  for (std::size_t cut = 0; cut < torn.size(); ++cut) {
    dir_.Write("emailout.tvk", whole + torn.substr(0, cut));
    auto before = readNewsFile(path_);
    ASSERT_TRUE(before.has_value()) << "cut " << cut << ": " << before.error().text();
    ASSERT_EQ(before->size(), 2u) << "cut " << cut;

    auto s = AddMsgToBase(path_, "delta", 2, -1, "fresh", false);
    ASSERT_TRUE(s.has_value()) << "cut " << cut << ": " << s.error().text();
    ASSERT_EQ(dir_.Read("emailout.tvk"), whole + added) << "cut " << cut;
    auto after = readNewsFile(path_);
    ASSERT_TRUE(after.has_value()) << "cut " << cut;
    ASSERT_EQ(after->size(), 3u) << "cut " << cut;
    EXPECT_EQ((*after)[0].Body, "first\0"s);
    EXPECT_EQ((*after)[1].Body, "second\0"s);
    EXPECT_EQ((*after)[2].GroupName, "delta");
    EXPECT_EQ((*after)[2].Body, "fresh\0"s);
  }
}

// A length field that went wrong before the end: every reader fails with
// the file and the offset of the bad record, and nothing changes the file.
TEST_F(QueueTest, DamagedQueueIsReportedAndLeftAlone) {
  auto rec = [](const std::string& name, std::int32_t lenDelta = 0, std::int32_t lenSet = 0) {
    std::string body = "Subject: " + name + "\r\n\r\n" + std::string(700, 'x') + '\0';
    std::int32_t len = lenSet ? lenSet : static_cast<std::int32_t>(body.size()) + lenDelta;
    return QueueRecord(name, len, body, -1, 1);
  };
  const std::size_t second = rec("one").size();
  struct {
    const char* what;
    std::string raw;
    std::size_t offset;
    const char* why;
  } cases[] = {
      {"length 0 on the second", rec("one") + QueueRecord("two", 0, "Subject: two\r\n\r\nhello\0"s) + rec("three") +
                                     rec("four"),
       second, "invalid article body length 0"},
      {"length +600", rec("one") + rec("two", 600) + rec("three") + rec("four"), second,
       "the body does not end in its 0 byte"},
      {"length 0x7fffffff", rec("one") + rec("two", 0, 0x7fffffff) + rec("three") + rec("four"), second,
       "body length 2147483647 runs past the end of the file, over the records after it"},
      {"negative length", rec("one") + rec("two", 0, -20) + rec("three"), second, "invalid article body length -20"},
      {"last body without its 0 byte", rec("one") + QueueRecord("two", 5, "hello"), second,
       "the body does not end in its 0 byte"},
  };
  for (const auto& c : cases) {
    dir_.Write("emailout.tvk", c.raw);
    const std::string want =
        "damaged queue file " + path_ + " at offset " + std::to_string(c.offset) + ": " + c.why;
    auto read = readNewsFile(path_);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error().text(), want) << c.what;
    auto purge = PurgeSentBase(path_, MaxSentTries);
    ASSERT_FALSE(purge.has_value()) << c.what;
    EXPECT_EQ(purge.error().text(), want) << c.what;
    auto add = AddMsgToBase(path_, "new", 1, -1, "new body", false);
    ASSERT_FALSE(add.has_value()) << c.what;
    EXPECT_EQ(add.error().text(), want) << c.what;
    EXPECT_FALSE(Appender::Open(path_).has_value()) << c.what;
    auto headers = readNewsHeaders(path_);
    ASSERT_FALSE(headers.has_value()) << c.what;
    EXPECT_EQ(headers.error().text(), want) << c.what;
    EXPECT_EQ(dir_.Read("emailout.tvk"), c.raw) << c.what;
  }
}

TEST_F(QueueTest, AppenderKeepsTheEndAndNoticesAnotherWriter) {
  dir_.Write("emailout.tvk", QueueRecord("old", 4, "old\0"s) + "torn");
  auto out = Appender::Open(path_);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->end(), 525u);
  EXPECT_EQ(dir_.Read("emailout.tvk").size(), 529u);  // opening changes nothing
  ASSERT_TRUE(out->Add("a", 1, -1, "1", false));
  ASSERT_TRUE(out->Add("b", 1, -1, "2", false));
  EXPECT_EQ(out->end(), 525u + 2 * 523);
  // Someone else appends meanwhile: the next append goes after that record.
  ASSERT_TRUE(AddMsgToBase(path_, "other", 1, -1, "3", false));
  ASSERT_TRUE(out->Add("c", 1, -1, "4", false));
  auto arts = readNewsFile(path_);
  ASSERT_TRUE(arts.has_value());
  std::vector<std::string> names;
  for (const auto& a : *arts) names.push_back(a.GroupName + "=" + a.Body.substr(0, a.Body.size() - 1));
  EXPECT_EQ(names, (std::vector<std::string>{"old=old", "a=1", "b=2", "other=3", "c=4"}));
  EXPECT_EQ(dir_.Read("emailout.tvk").size(), 525u + 4 * 523);

  // A missing queue is created by the first append only.
  auto fresh = Appender::Open(dir_.Sub("email_in.tvk"));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(platform::Exists(dir_.Sub("email_in.tvk")));
  ASSERT_TRUE(fresh->Add("Bob", 3, 7, "mail", true));
  auto in = readNewsFile(dir_.Sub("email_in.tvk"));
  ASSERT_EQ(in->size(), 1u);
  EXPECT_TRUE((*in)[0].Email());
}

TEST_F(QueueTest, MarkTossedWritesTheAttributeInPlace) {
  const std::string raw = QueueRecord("a", 2, "1\0"s, -1, 1, ArtEmail, 3) + QueueRecord("b", 2, "2\0"s, -1, 1);
  dir_.Write("emailout.tvk", raw);
  auto q = readNewsQueue(path_);
  ASSERT_TRUE(q.has_value());
  ASSERT_EQ(q->offsets, (std::vector<std::uint64_t>{0, 523}));
  ASSERT_TRUE(MarkTossed(path_, q->offsets[1]));
  ASSERT_TRUE(MarkTossed(path_, q->offsets[0]));
  ASSERT_TRUE(MarkTossed(path_, q->offsets[0]));  // already marked: nothing more
  std::string want = raw;
  want[113] = static_cast<char>(ArtEmail | ArtTossed);
  want[523 + 113] = static_cast<char>(ArtTossed);
  EXPECT_EQ(dir_.Read("emailout.tvk"), want);
  // Where no record lies, nothing is written.
  for (std::uint64_t off : {1ull, 522ull, 1046ull, 5000ull}) {
    auto s = MarkTossed(path_, off);
    ASSERT_FALSE(s.has_value()) << off;
    EXPECT_EQ(s.error().text(), "no queue record at offset " + std::to_string(off) + " of " + path_);
  }
  EXPECT_EQ(dir_.Read("emailout.tvk"), want);
}

// A queue read one record at a time: the headers (bodies left out) with
// their offsets, then each body where its header says, whole or not at all.
TEST_F(QueueTest, HeadersThenOneBodyAtATime) {
  const std::string raw = QueueRecord("a", 6, "one\r\n\0"s, 7, 1, ArtEmail) + QueueRecord("b", 4, "two\0"s, -1, 2) +
                          QueueRecord("torn", 900, "cut");
  dir_.Write("email_in.tvk", raw);
  const std::string path = dir_.Sub("email_in.tvk");
  auto q = readNewsHeaders(path);
  ASSERT_TRUE(q.has_value()) << q.error().text();
  ASSERT_EQ(q->arts.size(), 2u);
  EXPECT_EQ(q->offsets, (std::vector<std::uint64_t>{0, 527}));
  EXPECT_TRUE(q->torn());
  EXPECT_EQ(q->arts[0].GroupName, "a");
  EXPECT_EQ(q->arts[0].ArticleNr, 7);
  EXPECT_TRUE(q->arts[0].Email());
  EXPECT_TRUE(q->arts[0].Body.empty());
  EXPECT_EQ(q->arts[1].AreaNum, 2);
  EXPECT_EQ(*readNewsBody(path, q->offsets[0], q->arts[0].BodyLen), "one\r\n\0"s);
  EXPECT_EQ(*readNewsBody(path, q->offsets[1], q->arts[1].BodyLen), "two\0"s);
  for (auto [off, len] : {std::pair<std::uint64_t, std::int32_t>{1054, 900}, {0, 5}, {527, 0}}) {
    auto b = readNewsBody(path, off, len);
    ASSERT_FALSE(b.has_value()) << off;
    EXPECT_EQ(b.error().text(), "no queue record at offset " + std::to_string(off) + " of " + path);
  }
  EXPECT_TRUE(readNewsHeaders(dir_.Sub("missing.tvk"))->arts.empty());
}

// The cursor walks the headers and reads a body when asked; what the walk
// passed goes back only when kept (with the header it is given), and one
// rewrite at the end copies the kept bodies from the old file, byte for
// byte, however long (this one spans several copy chunks).
TEST_F(QueueTest, CursorKeepsMarksAndDropsInOneRewrite) {
  const std::string big = std::string(3 << 20, 'x') + "end\0"s;
  const std::string raw = QueueRecord("sent", 4, "one\0"s) +
                          QueueRecord("failed", static_cast<std::int32_t>(big.size()), big, -1, 2) +
                          QueueRecord("as is", 6, "three\0"s, 5, 3, ArtEmail, 7) + QueueRecord("gone", 5, "four\0"s) +
                          QueueRecord("unread", 5, "five\0"s) + QueueRecord("torn", 900, "cut");
  dir_.Write("emailout.tvk", raw);
  auto q = Cursor::Open(path_);
  ASSERT_TRUE(q.has_value()) << q.error().text();
  EXPECT_EQ(q->size(), 5u);
  EXPECT_EQ(q->fileSize(), raw.size());
  EXPECT_EQ(q->end(), raw.size() - 521 - 3);

  const NewsArticle* a = q->Next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GroupName, "sent");
  EXPECT_TRUE(a->Body.empty());  // headers only
  EXPECT_EQ(*q->Body(), "one\0"s);
  q->MarkDone();
  EXPECT_EQ(dir_.Read("emailout.tvk"), raw);  // no mark before the caller commits
  ASSERT_TRUE(q->Commit());
  std::string marked = raw;
  marked[113] = static_cast<char>(ArtTossed);
  EXPECT_EQ(dir_.Read("emailout.tvk"), marked);

  a = q->Next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(q->index(), 1u);
  EXPECT_EQ(q->offset(), 525u);
  NewsArticle h = *a;
  h.TimesSent = 4;
  h.Body = "not this";
  q->Keep(h);
  ASSERT_NE(q->Next(), nullptr);
  EXPECT_EQ(*q->Record(), raw.substr(525 + 521 + big.size(), 521 + 6));
  q->Keep();
  ASSERT_NE(q->Next(), nullptr);  // neither kept nor done: dropped
  EXPECT_EQ(q->left(), 3u);       // the two kept and the one not reached
  ASSERT_TRUE(q->Finish());

  auto left = readNewsQueue(path_);
  ASSERT_TRUE(left.has_value()) << left.error().text();
  ASSERT_EQ(left->arts.size(), 3u);
  EXPECT_FALSE(left->torn());
  EXPECT_EQ(left->arts[0].GroupName, "failed");
  EXPECT_EQ(left->arts[0].TimesSent, 4);
  EXPECT_EQ(left->arts[0].AreaNum, 2);
  EXPECT_EQ(left->arts[0].Body, big);
  EXPECT_EQ(dir_.Read("emailout.tvk").substr(left->offsets[1]),
            QueueRecord("as is", 6, "three\0"s, 5, 3, ArtEmail, 7) + QueueRecord("unread", 5, "five\0"s));
  EXPECT_FALSE(platform::Exists(path_ + ".tmp"));

  // Nothing left: the file goes; a queue already gone is no error.
  for (int round = 0; round < 2; ++round) {
    q = Cursor::Open(path_);
    ASSERT_TRUE(q.has_value());
    while (q->Next()) q->MarkDone();
    ASSERT_TRUE(q->Commit());
    ASSERT_TRUE(q->Finish()) << round;
    EXPECT_FALSE(platform::Exists(path_));
  }
}

// A rewrite or a mark that fails leaves the queue as it was (the marks
// already written stay): the records are the next run's.
TEST_F(QueueTest, CursorFailuresLeaveTheQueue) {
  const std::string raw = QueueRecord("a", 2, "1\0"s) + QueueRecord("b", 2, "2\0"s) + QueueRecord("c", 2, "3\0"s);
  dir_.Write("emailout.tvk", raw);
  std::string marked = raw;
  marked[113] = static_cast<char>(ArtTossed);
  for (const char* op : {"open", "write", "sync", "rename"}) {
    SCOPED_TRACE(op);
    dir_.Write("emailout.tvk", raw);
    auto q = Cursor::Open(path_);
    ASSERT_TRUE(q.has_value());
    q->Next();
    q->MarkDone();
    ASSERT_TRUE(q->Commit());
    q->Next();
    q->Keep();
    env.fault = [op](std::string_view o, std::string_view) {
      return o == op ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
    };
    auto s = q->Finish();
    env.fault = nullptr;
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().text(), HasSubstr("No space left on device"));
    EXPECT_EQ(dir_.Read("emailout.tvk"), marked);
    EXPECT_FALSE(platform::Exists(path_ + ".tmp"));
  }

  // A kept body cut away under the run.
  dir_.Write("emailout.tvk", raw);
  auto q = Cursor::Open(path_);
  ASSERT_TRUE(q.has_value());
  q->Next();
  q->Keep();
  const std::string cut = raw.substr(0, 521 + 1);
  dir_.Write("emailout.tvk", cut);
  auto s = q->Finish();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "no queue record at offset 0 of " + path_);
  EXPECT_EQ(dir_.Read("emailout.tvk"), cut);
  EXPECT_FALSE(q->Body().has_value());

  // A batch of marks that cannot be written names its first record, and
  // the next Commit marks the whole batch.
  dir_.Write("emailout.tvk", raw);
  q = Cursor::Open(path_);
  ASSERT_TRUE(q.has_value());
  q->Next();
  q->Next();
  q->MarkDone();
  q->Next();
  q->MarkDone();
  env.fault = [](std::string_view o, std::string_view) {
    return o == "open" ? std::make_error_code(std::errc::io_error) : std::error_code();
  };
  ASSERT_FALSE(q->Commit().has_value());
  env.fault = nullptr;
  EXPECT_EQ(q->failedMark().index, 1u);
  EXPECT_EQ(q->failedMark().offset, 523u);
  EXPECT_EQ(dir_.Read("emailout.tvk"), raw);
  ASSERT_TRUE(q->Commit());
  std::string both = raw;
  both[523 + 113] = static_cast<char>(ArtTossed);
  both[2 * 523 + 113] = static_cast<char>(ArtTossed);
  EXPECT_EQ(dir_.Read("emailout.tvk"), both);
}

// Kills a rewrite at random moments: the queue's name must always hold the
// old or the new queue, complete. Both writers: a list of articles, and a
// cursor that keeps every other record with a changed header.
TEST_F(QueueTest, KilledRewriteLeavesOldOrNewQueue) {
  auto make = [&](const char* tag, int n) {
    std::vector<NewsArticle> v;
    for (int i = 0; i < n; ++i) v.push_back(Art(std::string(tag) + std::to_string(i), std::string(20000, tag[0])));
    return v;
  };
  const auto oldArts = make("o", 40), newArts = make("n", 55);
  auto byList = [&] { return rewriteNewsFile(path_, newArts).has_value(); };
  auto byCursor = [&] {
    auto q = Cursor::Open(path_);
    if (!q) return false;
    while (const NewsArticle* a = q->Next()) {
      if (q->index() % 2) continue;
      NewsArticle h = *a;
      h.TimesSent++;
      q->Keep(h);
    }
    return q->Finish().has_value();
  };
  for (const std::function<bool()>& rewrite : {std::function<bool()>(byList), std::function<bool()>(byCursor)}) {
    ASSERT_TRUE(rewriteNewsFile(path_, oldArts));
    const std::string oldRaw = dir_.Read("emailout.tvk");
    std::string newRaw;  // what the unkilled rewrite leaves
    int sawOld = 0, sawNew = 0;
    auto check = [&](bool) {
      std::string raw = dir_.Read("emailout.tvk");
      if (newRaw.empty()) {
        newRaw = raw;
        ASSERT_NE(newRaw, oldRaw);
      }
      ASSERT_TRUE(raw == oldRaw || raw == newRaw) << raw.size() << " bytes";
      if (raw == oldRaw) ++sawOld;
      if (raw == newRaw) {
        ++sawNew;
        ASSERT_TRUE(rewriteNewsFile(path_, oldArts));
      }
    };
    auto r = testing::RunKillRounds(rewrite, [] {}, check, {.maxRounds = 200, .stretch = 1.25});
    // Readers see a complete queue too.
    auto arts = readNewsFile(path_);
    ASSERT_TRUE(arts.has_value());
    EXPECT_EQ(arts->size(), oldArts.size());
    std::printf("kill rounds %d: old %d, new %d (rewrite %ld us)\n", r.rounds, sawOld, sawNew - 1, r.tookMicros);
    EXPECT_GE(r.rounds, 20);
  }
}

}  // namespace
}  // namespace quorvin::queue
