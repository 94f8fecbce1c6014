#include "jam/jam_rw.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crc.h"
#include "platform/system.h"
#include "support/jam_fixture.h"
#include "support/temp_dir.h"

namespace quorvin::jam {
namespace {

using testing::JamFixtureBase;
using testing::JamFixtureMsg;
using testing::TempDir;
using testing::U16At;
using testing::U32At;
using namespace std::string_literals;

JamFixtureMsg Msg(std::int32_t num, std::string text = "t\r") {
  JamFixtureMsg m;
  m.Num = num;
  m.Text = std::move(text);
  m.Subs = {{jamSubFrom, "Ann"}, {jamSubTo, "Bob"}, {jamSubSubject, "Hi"}};
  return m;
}

Article Simple(std::string to = "Bob", std::string body = "hello") {
  Article a;
  a.From = "Ann";
  a.To = std::move(to);
  a.Subject = "S";
  a.Body = std::move(body);
  a.Date = 1000;
  return a;
}

// The .jhd's modification counter and active count.
std::pair<std::uint32_t, std::uint32_t> JhdCounts(const TempDir& d, std::string_view name) {
  std::string jhd = d.Read(std::string(name) + ".jhd");
  return {U32At(jhd, 8), U32At(jhd, 12)};
}

// Moves a file's modification time, as another program's write would.
void Touch(const std::string& path, std::int64_t sec) {
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

class ClockFixed : public ::testing::Test {
 protected:
  void SetUp() override {
    jamForgetCounts();
    platform::SetClockForTest(1700000000);
  }
  void TearDown() override {
    platform::SetClockForTest(0);
    platform::SetFaultHook(nullptr);
  }
};

using AppendMsgTest = ClockFixed;

TEST_F(AppendMsgTest, NewBaseHasTheJamLayout) {
  TempDir d;
  std::string b = d.Sub("area");
  Article a;
  a.From = "Ann Sender";
  a.To = "Bob Receiver";
  a.Subject = "Subject line";
  a.Orig = "2:280/1";
  a.Dest = "2:280/2";
  a.MsgID = "2:280/1 abcd";
  a.ReplyID = "2:280/2 ef01";
  a.Body = "Line1\nLine2";
  a.Kludges = {"MSGID: 0:0/0 abc", "PID: x"};
  a.Private = true;
  a.Sent = a.Received = a.Deleted = true;  // not consulted
  auto num = AppendMsg(b + "\\", a);
  ASSERT_TRUE(num.has_value()) << num.error().text();
  EXPECT_EQ(*num, 1);

  const std::string text = "Line1\r\nLine2\r\n\x01MSGID: 0:0/0 abc\r\x01PID: x\r";
  EXPECT_EQ(d.Read("area.jdt"), text);

  std::string subs = testing::JamSubfield(2, "Ann Sender") + testing::JamSubfield(3, "Bob Receiver") +
                     testing::JamSubfield(6, "Subject line") + testing::JamSubfield(0, "2:280/1") +
                     testing::JamSubfield(1, "2:280/2") + testing::JamSubfield(4, "2:280/1 abcd") +
                     testing::JamSubfield(5, "2:280/2 ef01");
  std::string jhr = d.Read("area.jhr");
  ASSERT_EQ(jhr.size(), 76 + subs.size());
  EXPECT_EQ(jhr.substr(0, 4), "JAM\0"s);
  EXPECT_EQ(U16At(jhr, 4), 1);  // revision
  EXPECT_EQ(U16At(jhr, 6), 0);
  EXPECT_EQ(U32At(jhr, 8), subs.size());
  EXPECT_EQ(U32At(jhr, 36), 1700000000u);  // date 0 became now
  EXPECT_EQ(U32At(jhr, 48), 1u);
  EXPECT_EQ(U32At(jhr, 52), 0x00800005u);  // type-local, local, private
  EXPECT_EQ(U32At(jhr, 60), 0u);
  EXPECT_EQ(U32At(jhr, 64), text.size());
  for (std::size_t off : {12, 16, 20, 24, 28, 32, 40, 44, 56, 68, 72}) EXPECT_EQ(U32At(jhr, off), 0u) << off;
  EXPECT_EQ(jhr.substr(76), subs);

  std::string jdx = d.Read("area.jdx");
  ASSERT_EQ(jdx.size(), 8u);
  EXPECT_EQ(U32At(jdx, 0), static_cast<std::uint32_t>(base::Jam("Bob Receiver")));
  EXPECT_EQ(U32At(jdx, 4), 0u);

  std::string jhd = d.Read("area.jhd");
  ASSERT_EQ(jhd.size(), 1024u);
  EXPECT_EQ(jhd.substr(0, 4), "JAM\0"s);
  EXPECT_EQ(U32At(jhd, 4), 1700000000u);  // created
  EXPECT_EQ(U32At(jhd, 8), 1u);           // modification counter
  EXPECT_EQ(U32At(jhd, 12), 1u);          // active
  EXPECT_EQ(U32At(jhd, 16), 0u);
  EXPECT_EQ(U32At(jhd, 20), 1u);  // base number
  EXPECT_EQ(jhd.substr(24), std::string(1000, '\0'));

  auto r = ReadMsg(b, 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->From, a.From);
  EXPECT_EQ(r->To, a.To);
  EXPECT_EQ(r->MsgID, a.MsgID);
  EXPECT_EQ(r->ReplyID, a.ReplyID);
  EXPECT_EQ(r->Orig, a.Orig);
  EXPECT_EQ(r->Dest, a.Dest);
  EXPECT_EQ(r->Body, "Line1\nLine2\n");
  EXPECT_THAT(r->Kludges, ::testing::ElementsAre("MSGID: 0:0/0 abc", "PID: x"));
  EXPECT_TRUE(r->Private);
  EXPECT_FALSE(r->Sent);
}

TEST(JamBuildText, LineEnds) {
  struct {
    std::string body;
    std::vector<std::string> kludges;
    std::string want;
  } cases[] = {
      {"Line1\nLine2", {}, "Line1\r\nLine2\r\n"},
      {"ends in CR\r", {}, "ends in CR\r"},
      {"a\r\nb\r\n", {}, "a\r\nb\r\n"},  // no doubled CRs
      {"", {"MSGID: 0:0/0 abc"}, "\x01MSGID: 0:0/0 abc\r"},
      {"\nx", {}, "\r\nx\r\n"},  // an LF at the very start gets its CR
      {"a\rb", {}, "a\rb\r\n"},  // a lone CR is kept
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    Article a;
    a.Body = c.body;
    a.Kludges = c.kludges;
    EXPECT_EQ(jamBuildText(a), c.want) << c.body;
  }
}

TEST_F(AppendMsgTest, AttributeWordAndMinimalSubfields) {
  struct {
    std::uint32_t attr;
    bool priv, fattach, killsent, crash;
    std::uint32_t want;
  } cases[] = {
      {0, true, false, false, false, 0x00800005},
      {0x00800011, false, true, false, false, 0x00802011},
      {0, false, false, true, true, 0x00800121},
      {jamSent, false, false, false, false, jamSent},
  };
  TempDir d;
  std::string b = d.Sub("attr");
  std::uint64_t at = 0;
  for (const auto& c : cases) {
    Article a;
    a.From = "From";
    a.To = "To";
    a.Subject = "Subj";
    a.Attr = c.attr;
    a.Private = c.priv;
    a.FAttach = c.fattach;
    a.KillSent = c.killsent;
    a.Crash = c.crash;
    ASSERT_TRUE(AppendMsg(b, a).has_value());
    std::string jhr = d.Read("attr.jhr");
    EXPECT_EQ(U32At(jhr, at + 52), c.want);
    // Sender, receiver and subject only: 3 x 8 bytes plus the texts.
    EXPECT_EQ(U32At(jhr, at + 8), 24u + 4 + 2 + 4);
    EXPECT_EQ(jhr.size(), at + 76 + 34);
    at = jhr.size();
  }
}

TEST_F(AppendMsgTest, CountsAndSetSent) {
  TempDir d;
  std::string b = d.Sub("c");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(*AppendMsg(b, Simple()), i);
  EXPECT_EQ(JhdCounts(d, "c"), std::make_pair(3u, 3u));

  std::string jhd = d.Read("c.jhd");
  std::string jhr = d.Read("c.jhr");
  SetSent(b, 2);
  SetSent(b, 2);
  EXPECT_EQ(d.Read("c.jhd"), jhd);  // SetSent leaves the base header alone
  EXPECT_TRUE(ReadMsg(b, 2)->Sent);
  EXPECT_FALSE(ReadMsg(b, 1)->Sent);
  EXPECT_FALSE(ReadMsg(b, 3)->Sent);
  std::string sent = d.Read("c.jhr");
  EXPECT_EQ(sent.size(), jhr.size());
  SetSent(b, 4);
  SetSent(b, 0);
  SetSent(d.Sub("none"), 1);
  EXPECT_EQ(d.Read("c.jhr"), sent);
  EXPECT_FALSE(platform::Exists(d.Sub("none.jhr")));

  jamChangeAttr(b, 3, [](std::uint32_t w) { return w | jamDeleted; });
  EXPECT_FALSE(ReadMsg(b, 3).has_value());
  EXPECT_EQ(*AppendMsg(b, Simple()), 4);
  EXPECT_EQ(JhdCounts(d, "c"), std::make_pair(4u, 3u));
}

TEST_F(AppendMsgTest, BaseNumberFromJhd) {
  TempDir d;
  std::string b = d.Sub("n");
  JamFixtureBase f;
  f.BaseNum = 50;
  f.Msgs = {Msg(0), Msg(0)};
  testing::WriteJamBase(b, f);
  EXPECT_EQ(*AppendMsg(b, Simple()), 52);
  EXPECT_EQ(U32At(d.Read("n.jhd"), 20), 50u);
  EXPECT_EQ(ReadMsg(b, 52)->Body, "hello\n");
  EXPECT_EQ(Stats(b).High, 52);
}

TEST_F(AppendMsgTest, EnsureJhdRules) {
  TempDir d;
  std::string b = d.Sub("h");
  // Base number 0 gets the one passed in; the password CRC is kept; the
  // counter wraps; bytes 24 on are cleared.
  std::string jhd = testing::JamBaseHeader(0, 0xFFFFFFFFu, 9, 0);
  jhd[16] = '\x11';
  jhd[19] = '\x22';
  jhd[500] = 'x';
  d.Write("h.jhd", jhd);
  jamEnsureJhd(b, 7, 33);
  std::string got = d.Read("h.jhd");
  ASSERT_EQ(got.size(), 1024u);
  EXPECT_EQ(U32At(got, 4), 1700000000u);
  EXPECT_EQ(U32At(got, 8), 0u);
  EXPECT_EQ(U32At(got, 12), 7u);
  EXPECT_EQ(U32At(got, 16), 0x22000011u);
  EXPECT_EQ(U32At(got, 20), 33u);
  EXPECT_EQ(got.substr(24), std::string(1000, '\0'));

  // A kept creation date and base number; a non-positive base number passed
  // for an unset field gives 1.
  jamEnsureJhd(b, 8, 99);
  got = d.Read("h.jhd");
  EXPECT_EQ(U32At(got, 20), 33u);
  EXPECT_EQ(U32At(got, 8), 1u);
  d.Write("h.jhd", "JAM");  // shorter than 24 bytes: read as zeros
  jamEnsureJhd(b, 1, -4);
  got = d.Read("h.jhd");
  EXPECT_EQ(U32At(got, 8), 1u);
  EXPECT_EQ(U32At(got, 20), 1u);
}

TEST_F(AppendMsgTest, TornIndexRecordIsReplaced) {
  TempDir d;
  std::string b = d.Sub("torn");
  JamFixtureBase f;
  f.Msgs = {Msg(0, "a"), Msg(0, "b"), Msg(0, "c")};
  testing::WriteJamBase(b, f);
  std::string jdx = d.Read("torn.jdx");
  d.Write("torn.jdx", jdx + "\x01\x02\x03\x04\x05");  // 29 bytes
  auto n = AppendMsg(b, Simple("Bob", "d"));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(d.Read("torn.jdx").size(), 32u);
  for (auto [num, body] : {std::pair{1, "a"}, {2, "b"}, {3, "c"}, {4, "d\n"}}) {
    auto a = ReadMsg(b, num);
    ASSERT_TRUE(a.has_value()) << num;
    EXPECT_EQ(a->Body, body);
  }
  EXPECT_EQ(Stats(b).Active, 4);
  EXPECT_EQ(JhdCounts(d, "torn").second, 4u);
}

// The active count in .jhd must equal what Stats counts after every append,
// also when another program changed the base between appends.
TEST_F(AppendMsgTest, ActiveCountFollowsForeignChanges) {
  TempDir d;
  std::string b = d.Sub("f");
  JamFixtureBase f;
  f.Msgs = {Msg(0), Msg(0), Msg(0), Msg(0), Msg(0)};
  testing::WriteJamBase(b, f);
  auto check = [&](const char* step) {
    EXPECT_EQ(static_cast<std::int64_t>(JhdCounts(d, "f").second), Stats(b).Active) << step;
  };
  ASSERT_TRUE(AppendMsg(b, Simple()).has_value());
  check("first append");
  ASSERT_TRUE(AppendMsg(b, Simple()).has_value());
  check("second append");
  EXPECT_EQ(JhdCounts(d, "f").second, 7u);

  // Another program deletes message 2 in place (same size, later time).
  {
    std::string jhr = d.Read("f.jhr");
    std::size_t off = U32At(d.Read("f.jdx"), 8 + 4);
    jhr[off + 55] = static_cast<char>(jhr[off + 55] | 0x80);
    d.Write("f.jhr", jhr);
    Touch(d.Sub("f.jhr"), 1600000000);
  }
  ASSERT_TRUE(AppendMsg(b, Simple()).has_value());
  check("after a foreign delete");
  EXPECT_EQ(JhdCounts(d, "f").second, 7u);

  // Another program adds an index record that points at an existing header.
  {
    std::string jdx = d.Read("f.jdx");
    d.Write("f.jdx", jdx + jdx.substr(0, 8));
  }
  ASSERT_TRUE(AppendMsg(b, Simple()).has_value());
  check("after a foreign index record");
  EXPECT_EQ(JhdCounts(d, "f").second, 9u);
}

TEST_F(AppendMsgTest, SlotThatPointsAtTheEndOfTheHeaderFile) {
  TempDir d;
  std::string b = d.Sub("e");
  JamFixtureBase f;
  f.Msgs = {Msg(0), Msg(0)};
  testing::WriteJamBase(b, f);
  // A damaged index record that names the offset where the next header goes.
  std::string jhr = d.Read("e.jhr");
  std::string rec(8, '\0');
  rec[4] = static_cast<char>(jhr.size() & 0xFF);
  rec[5] = static_cast<char>(jhr.size() >> 8);
  d.Write("e.jdx", d.Read("e.jdx") + rec);
  EXPECT_EQ(Stats(b).Active, 2);
  ASSERT_EQ(*AppendMsg(b, Simple()), 4);
  EXPECT_EQ(Stats(b).Active, 4);  // both slots now reach the new header
  EXPECT_EQ(JhdCounts(d, "e").second, 4u);
}

// A base left by another JAM program: a base header copy at the start of .jhr.
TEST_F(AppendMsgTest, BaseHeaderCopyInHeaderFile) {
  TempDir d;
  std::string b = d.Sub("o");
  JamFixtureBase f;
  f.JhrHeader = true;
  f.JhrBaseNum = 200;
  f.JhrActive = 2;
  f.JhrModCount = 5;
  f.Msgs = {Msg(200), Msg(201)};
  testing::WriteJamBase(b, f);
  EXPECT_EQ(Stats(b).Active, 2);
  EXPECT_EQ(ReadMsg(b, 201)->Num, 201);

  EXPECT_EQ(*AppendMsg(b, Simple()), 202);
  std::string jhr = d.Read("o.jhr");
  EXPECT_EQ(U32At(jhr, 8), 6u);
  EXPECT_EQ(U32At(jhr, 12), 3u);
  EXPECT_EQ(U32At(jhr, 20), 200u);
  std::string jhd = d.Read("o.jhd");
  EXPECT_EQ(U32At(jhd, 20), 200u);
  EXPECT_EQ(U32At(jhd, 12), 3u);
  EXPECT_EQ(ReadMsg(b, 202)->Body, "hello\n");

  // With .jhd present now, its number rules; the copy still follows.
  EXPECT_EQ(*AppendMsg(b, Simple()), 203);
  jhr = d.Read("o.jhr");
  EXPECT_EQ(U32At(jhr, 8), 7u);
  EXPECT_EQ(U32At(jhr, 12), 4u);
  EXPECT_EQ(Stats(b).High, 203);
}

TEST_F(AppendMsgTest, FirstMessageAtOffsetZeroIsNotABaseHeader) {
  TempDir d;
  std::string b = d.Sub("z");
  JamFixtureBase f;
  JamFixtureMsg big = Msg(0);
  big.Subs.push_back({jamSubMsgID, std::string(1100, 'm')});  // .jhr well over 1024 bytes
  f.Msgs = {big};
  testing::WriteJamBase(b, f);
  std::string before = d.Read("z.jhr");
  ASSERT_EQ(*AppendMsg(b, Simple()), 2);
  std::string after = d.Read("z.jhr");
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(ReadMsg(b, 1)->From, "Ann");
}

TEST_F(AppendMsgTest, FailuresReturnTheFileSystemError) {
  TempDir d;
  EXPECT_FALSE(AppendMsg(d.Sub("missing/dir/base"), Simple()).has_value());

  std::string b = d.Sub("w");
  ASSERT_EQ(*AppendMsg(b, Simple()), 1);
  std::string jdx = d.Read("w.jdx"), jhd = d.Read("w.jhd");
  platform::SetFaultHook([](std::string_view op, std::string_view path) -> std::error_code {
    if (op == "write" && path.ends_with(".jdx")) return std::make_error_code(std::errc::no_space_on_device);
    return {};
  });
  auto r = AppendMsg(b, Simple());
  platform::SetFaultHook(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), std::errc::no_space_on_device);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("w.jdx"));
  EXPECT_EQ(d.Read("w.jdx"), jdx);
  EXPECT_EQ(d.Read("w.jhd"), jhd);
  EXPECT_FALSE(ReadMsg(b, 2).has_value());
  // The next append works, and the count is still right.
  EXPECT_EQ(*AppendMsg(b, Simple()), 2);
  EXPECT_EQ(JhdCounts(d, "w").second, 2u);
}

}  // namespace
}  // namespace quorvin::jam
