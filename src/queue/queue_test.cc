#include "queue/queue.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/fs.h"
#include "support/queue_fixture.h"
#include "support/temp_dir.h"

namespace quorvin::queue {
namespace {

using testing::QueueRecord;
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
  void TearDown() override { platform::SetFaultHook(nullptr); }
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
      {"body cut at the end", QueueRecord("g", 100, std::string(10, 'x')), {{100, 10}}},
      {"stray bytes after", QueueRecord("g", 50, std::string(50, 'x')) + std::string(29, 's'), {{50, 50}}},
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
  EXPECT_EQ(bad.error().text(), "invalid article body length");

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
    platform::SetFaultHook([failing](std::string_view op, std::string_view) -> std::error_code {
      if (op == failing) return std::make_error_code(std::errc::io_error);
      return {};
    });
    auto s = rewriteNewsFile(path_, {Art("new", "new body"), Art("new2", "x")});
    platform::SetFaultHook(nullptr);
    EXPECT_FALSE(s.has_value()) << failing;
    EXPECT_EQ(dir_.Read("emailout.tvk"), before) << failing;
    EXPECT_FALSE(platform::Exists(path_ + ".tmp")) << failing;
  }
}

TEST_F(QueueTest, AppendFailures) {
  platform::SetFaultHook([](std::string_view op, std::string_view) -> std::error_code {
    if (op == "open") return std::make_error_code(std::errc::no_space_on_device);
    return {};
  });
  auto s = AddMsgToBase(path_, "g", 1, -1, "b", false);
  platform::SetFaultHook(nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), std::errc::no_space_on_device);
  EXPECT_THAT(s.error().text(), HasSubstr("emailout.tvk"));

  // A failed body write leaves the header behind; the body then reads as cut.
  int writes = 0;
  platform::SetFaultHook([&writes](std::string_view op, std::string_view) -> std::error_code {
    if (op == "write" && ++writes == 2) return std::make_error_code(std::errc::io_error);
    return {};
  });
  EXPECT_FALSE(AddMsgToBase(path_, "g", 1, -1, "body", false).has_value());
  platform::SetFaultHook(nullptr);
  auto arts = readNewsFile(path_);
  ASSERT_EQ(arts->size(), 1u);
  EXPECT_EQ((*arts)[0].BodyLen, 5);
  EXPECT_EQ((*arts)[0].Body, "");
}

// Kills a rewrite at random moments: the queue's name must always hold the
// old or the new queue, complete.
TEST_F(QueueTest, KilledRewriteLeavesOldOrNewQueue) {
  std::mt19937 rng(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  auto make = [&](const char* tag, int n) {
    std::vector<NewsArticle> v;
    for (int i = 0; i < n; ++i) v.push_back(Art(std::string(tag) + std::to_string(i), std::string(20000, tag[0])));
    return v;
  };
  const auto oldArts = make("o", 40), newArts = make("n", 55);
  ASSERT_TRUE(rewriteNewsFile(path_, newArts));
  const std::string newRaw = dir_.Read("emailout.tvk");
  ASSERT_TRUE(rewriteNewsFile(path_, oldArts));
  const std::string oldRaw = dir_.Read("emailout.tvk");

  auto child = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = rewriteNewsFile(path_, newArts).has_value();
      ::_exit(ok ? 0 : 1);
    }
    return pid;
  };
  // How long a child takes to rewrite the queue here, to spread the kills
  // over that time.
  auto t0 = std::chrono::steady_clock::now();
  pid_t first = child();
  ASSERT_GT(first, 0);
  int st = 0;
  ASSERT_EQ(::waitpid(first, &st, 0), first);
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(dir_.Read("emailout.tvk"), newRaw);
  ASSERT_TRUE(rewriteNewsFile(path_, oldArts));
  std::uniform_int_distribution<long> delay(0, std::max<long>(took + took / 4, 200));

  int rounds = 0, sawOld = 0, sawNew = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (; rounds < 200 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    pid_t pid = child();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }

    std::string raw = dir_.Read("emailout.tvk");
    ASSERT_TRUE(raw == oldRaw || raw == newRaw) << "round " << rounds << ": " << raw.size() << " bytes";
    if (raw == oldRaw) ++sawOld;
    if (raw == newRaw) {
      ++sawNew;
      ASSERT_TRUE(rewriteNewsFile(path_, oldArts));
    }
  }
  // Readers see a complete queue too.
  auto arts = readNewsFile(path_);
  ASSERT_TRUE(arts.has_value());
  EXPECT_EQ(arts->size(), oldArts.size());
  std::printf("kill rounds %d: old %d, new %d (rewrite %ld us)\n", rounds, sawOld, sawNew, static_cast<long>(took));
  EXPECT_GE(rounds, 20);
}

}  // namespace
}  // namespace quorvin::queue
