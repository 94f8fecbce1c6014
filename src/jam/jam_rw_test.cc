#include "jam/jam_rw.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crc.h"
#include "platform/system.h"
#include "support/held_lock.h"
#include "support/jam_fixture.h"
#include "support/jam_read.h"
#include "support/kill_rounds.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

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
  void SetUp() override { env.clock = 1700000000; }
  testing::TestEnv env;
};

using AppendMsgTest = ClockFixed;

// Walks .jhr from the end of the base header, header by header (76 bytes
// plus the subfield length), the way JAM tools that rebuild an index read a
// base; returns the offsets met, or stops at the first thing that is not a
// whole header.
std::vector<std::uint32_t> WalkHeaders(std::string_view jhr) {
  std::vector<std::uint32_t> at;
  std::size_t p = 1024;
  while (p + 76 <= jhr.size() && jhr.substr(p, 4) == "JAM\0"s) {
    at.push_back(static_cast<std::uint32_t>(p));
    p += 76 + U32At(jhr, p + 8);
  }
  EXPECT_EQ(p, jhr.size()) << "the walk ended inside .jhr";
  return at;
}

TEST_F(AppendMsgTest, NewBaseIsAStandardJamBase) {
  TempDir d;
  std::string b = d.Sub("area");
  Article a;
  a.From = "Ann Sender";
  a.To = "Bob Receiver";
  a.Subject = "Subject line";
  a.Orig = "2:280/1";
  a.Dest = "2:280/2";
  a.MsgID = "2:280/1 ABCD";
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
                     testing::JamSubfield(1, "2:280/2") + testing::JamSubfield(4, "2:280/1 ABCD") +
                     testing::JamSubfield(5, "2:280/2 ef01");
  std::string jhr = d.Read("area.jhr");
  ASSERT_EQ(jhr.size(), 1024 + 76 + subs.size());
  // The base header: signature, created now, one change, one message, no
  // password, base number 1, the rest zero.
  EXPECT_EQ(jhr.substr(0, 4), "JAM\0"s);
  EXPECT_EQ(U32At(jhr, 4), 1700000000u);
  EXPECT_EQ(U32At(jhr, 8), 1u);
  EXPECT_EQ(U32At(jhr, 12), 1u);
  EXPECT_EQ(U32At(jhr, 16), 0xFFFFFFFFu);
  EXPECT_EQ(U32At(jhr, 20), 1u);
  EXPECT_EQ(jhr.substr(24, 1000), std::string(1000, '\0'));

  std::string h = jhr.substr(1024);
  EXPECT_EQ(h.substr(0, 4), "JAM\0"s);
  EXPECT_EQ(U16At(h, 4), 1);  // revision
  EXPECT_EQ(U16At(h, 6), 0);
  EXPECT_EQ(U32At(h, 8), subs.size());
  // MSGID and REPLY CRCs: the JAM CRC (letters lowered) of the texts.
  EXPECT_EQ(U32At(h, 16), static_cast<std::uint32_t>(base::Jam("2:280/1 abcd")));
  EXPECT_EQ(U32At(h, 20), static_cast<std::uint32_t>(base::Jam("2:280/2 ef01")));
  EXPECT_EQ(U32At(h, 36), 1700000000u);  // date 0 became now
  EXPECT_EQ(U32At(h, 48), 1u);
  EXPECT_EQ(U32At(h, 52), 0x00800005u);  // type-local, local, private
  EXPECT_EQ(U32At(h, 60), 0u);
  EXPECT_EQ(U32At(h, 64), text.size());
  EXPECT_EQ(U32At(h, 68), 0xFFFFFFFFu);  // no password
  for (std::size_t off : {12, 24, 28, 32, 40, 44, 56, 72}) EXPECT_EQ(U32At(h, off), 0u) << off;
  EXPECT_EQ(h.substr(76), subs);

  std::string jdx = d.Read("area.jdx");
  ASSERT_EQ(jdx.size(), 8u);
  EXPECT_EQ(U32At(jdx, 0), static_cast<std::uint32_t>(base::Jam("Bob Receiver")));
  EXPECT_EQ(U32At(jdx, 4), 1024u);

  // The last-read file is there and empty; there is no .jhd.
  EXPECT_TRUE(platform::Exists(b + ".jlr"));
  EXPECT_EQ(d.Read("area.jlr"), "");
  EXPECT_FALSE(platform::Exists(b + ".jhd"));
  EXPECT_EQ(jamDetectLayout(b), jamLayout::Standard);

  auto r = testing::ReadMsgOf(b, 1);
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

  // More messages: the header keeps count, the headers lie one after the
  // other, and the base stays standard.
  ASSERT_EQ(*AppendMsg(b, Simple()), 2);
  ASSERT_EQ(*AppendMsg(b, Simple()), 3);
  jhr = d.Read("area.jhr");
  EXPECT_EQ(U32At(jhr, 8), 3u);
  EXPECT_EQ(U32At(jhr, 12), 3u);
  EXPECT_EQ(U32At(jhr, 4), 1700000000u);
  jdx = d.Read("area.jdx");
  EXPECT_EQ(WalkHeaders(jhr), (std::vector<std::uint32_t>{U32At(jdx, 4), U32At(jdx, 12), U32At(jdx, 20)}));
  EXPECT_FALSE(platform::Exists(b + ".jhd"));
}

TEST(JamTextCrc, LowersLettersAndHasNoFinalInversion) {
  EXPECT_EQ(jamTextCrc("123456789"), 0x340BC6D9u);
  EXPECT_EQ(jamTextCrc("2:280/1 ABCD"), jamTextCrc("2:280/1 abcd"));
  EXPECT_EQ(jamTextCrc("\x8E"), base::CRC32("\x8E", 0xFFFFFFFFu));  // only A to Z are lowered
  EXPECT_EQ(jamTextCrc(""), 0xFFFFFFFFu);
}

// The index keys a message by the JAM CRC of its receiver's bytes as the
// base stores them, whatever the set: a look-up that hashes the name the
// way the base shows it (a UTF-8 BBS, a code page 437 BBS) finds the
// message. The code page 437 form of a UTF-8 name would miss it.
TEST_F(AppendMsgTest, IndexCrcIsThatOfTheStoredReceiver) {
  TempDir d;
  std::string b = d.Sub("crc");
  const std::string names[] = {"Bob Receiver", "J\xC3\xB6rg M\xC3\xBCller", "J\x94rg M\x81LLER", "\xE2\x82\xAC", ""};
  for (const auto& to : names) ASSERT_TRUE(AppendMsg(b, Simple(to)));
  std::string jdx = d.Read("crc.jdx");
  ASSERT_EQ(jdx.size(), 8 * std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto a = testing::ReadMsgOf(b, static_cast<std::int64_t>(i + 1));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->To, names[i]);
    EXPECT_EQ(U32At(jdx, 8 * i), jamTextCrc(a->To)) << i;
  }
  EXPECT_EQ(U32At(jdx, 0), static_cast<std::uint32_t>(base::Jam("Bob Receiver")));
  EXPECT_EQ(U32At(jdx, 16), jamTextCrc("j\x94rg m\x81ller"));
  EXPECT_EQ(U32At(jdx, 32), 0xFFFFFFFFu);
}

// Subfields are written no longer than the JAM format gives them (100
// bytes), so that no block reaches a reader's cap: cut on a character
// boundary in UTF-8 text, at the byte in a single-byte set. The MSGID and
// REPLY CRCs and the index CRC are those of the texts as stored.
TEST_F(AppendMsgTest, LongSubfieldsAreCutToWhatReadersTake) {
  TempDir d;
  std::string b = d.Sub("cut");
  Article a = Simple("T" + std::string(300, 't'));
  a.From = std::string(99, 'f') + "\xC3\xA9" + std::string(50, 'f');         // UTF-8: é at bytes 99 and 100
  a.Subject = std::string(98, 's') + "\xE2\x82\xAC" + std::string(50, 's');  // UTF-8: € at bytes 98 to 100
  a.Orig = std::string(99, 'o') + "\x82\x82";                                  // code page 437
  a.MsgID = std::string(150, 'M');
  a.ReplyID = std::string(150, 'r');
  ASSERT_TRUE(AppendMsg(b, a));
  auto r = testing::ReadMsgOf(b, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->From, std::string(99, 'f'));
  EXPECT_EQ(r->To, "T" + std::string(99, 't'));
  EXPECT_EQ(r->Subject, std::string(98, 's'));
  EXPECT_EQ(r->Orig, std::string(99, 'o') + "\x82");
  EXPECT_EQ(r->MsgID, std::string(100, 'M'));
  EXPECT_EQ(r->ReplyID, std::string(100, 'r'));
  std::string jhr = d.Read("cut.jhr");
  std::string h = jhr.substr(1024);
  EXPECT_EQ(U32At(h, 8), 6 * 8 + 99 + 100 + 98 + 100 + 100 + 100);  // no destination
  EXPECT_EQ(U32At(h, 16), jamTextCrc(std::string(100, 'm')));
  EXPECT_EQ(U32At(h, 20), jamTextCrc(std::string(100, 'r')));
  EXPECT_EQ(U32At(d.Read("cut.jdx"), 0), jamTextCrc(r->To));
  EXPECT_EQ(jamSubText("short"), "short");
  EXPECT_EQ(jamSubText(std::string(100, 'x')), std::string(100, 'x'));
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
      // 0 bytes are left out: readers would end the text at the first.
      {"before\0after\nnext\0"s, {"PID:\0 x"s}, "beforeafter\r\nnext\r\n\x01PID: x\r"},
      {"\0\0"s, {}, ""},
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
  std::uint64_t at = 1024;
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
    // No MSGID, no REPLY, no password: all ones.
    EXPECT_EQ(U32At(jhr, at + 16), 0xFFFFFFFFu);
    EXPECT_EQ(U32At(jhr, at + 20), 0xFFFFFFFFu);
    EXPECT_EQ(U32At(jhr, at + 68), 0xFFFFFFFFu);
    EXPECT_EQ(jhr.size(), at + 76 + 34);
    at = jhr.size();
  }
}

// The modification counter and active count of the base header: in .jhd,
// or at the start of .jhr in a base without one.
std::pair<std::uint32_t, std::uint32_t> Counts(const TempDir& d, std::string_view name) {
  std::string n(name);
  std::string h = platform::Exists(d.Sub(n + ".jhd")) ? d.Read(n + ".jhd") : d.Read(n + ".jhr");
  return {U32At(h, 8), U32At(h, 12)};
}

TEST_F(AppendMsgTest, CountsAndSetSent) {
  // A new (standard) base and one in the jhd layout count the same way.
  for (bool jhd : {false, true}) {
    SCOPED_TRACE(jhd ? "jhd layout" : "standard layout");
    TempDir d;
    jamWriter w;  // one writer: its remembered count follows every change
    std::string b = d.Sub("c");
    if (jhd) {
      JamFixtureBase f;
      f.BaseNum = 1;
      testing::WriteJamBase(b, f);
    }
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(*w.Append(b, Simple()), i);
    EXPECT_EQ(Counts(d, "c"), std::make_pair(3u, 3u));

    std::string jhr = d.Read("c.jhr");
    ASSERT_TRUE(w.SetSent(b, 2));
    EXPECT_EQ(Counts(d, "c"), std::make_pair(4u, 3u));  // a change: the counter goes up
    ASSERT_TRUE(w.SetSent(b, 2));
    EXPECT_EQ(Counts(d, "c"), std::make_pair(4u, 3u));  // no change, no count
    EXPECT_TRUE(testing::ReadMsgOf(b, 2)->Sent);
    EXPECT_FALSE(testing::ReadMsgOf(b, 1)->Sent);
    EXPECT_FALSE(testing::ReadMsgOf(b, 3)->Sent);
    std::string sent = d.Read("c.jhr");
    EXPECT_EQ(sent.size(), jhr.size());
    ASSERT_TRUE(w.SetSent(b, 4));
    ASSERT_TRUE(w.SetSent(b, 0));
    ASSERT_TRUE(w.SetSent(d.Sub("none"), 1));
    EXPECT_EQ(d.Read("c.jhr"), sent);
    EXPECT_FALSE(platform::Exists(d.Sub("none.jhr")));

    ASSERT_TRUE(w.ChangeAttr(b, 3, [](std::uint32_t word) { return word | jamDeleted; }));
    EXPECT_FALSE(testing::ReadMsgOf(b, 3).has_value());
    EXPECT_EQ(*w.Append(b, Simple()), 4);
    EXPECT_EQ(Counts(d, "c"), std::make_pair(6u, 3u));
    EXPECT_EQ(platform::Exists(b + ".jhd"), jhd);
  }
}

// Flagging where a reader found the message: a slot that still holds it is
// flagged without a search, whatever the numbering (here the second of two
// slots numbered 500, which a search would never reach); a place that does
// not hold it (another number, a slot past the index) falls back to the
// search.
TEST_F(AppendMsgTest, SetSentWhereTheReaderFoundIt) {
  TempDir d;
  std::string b = d.Sub("far");
  JamFixtureBase f;
  f.Msgs = {Msg(500, "a\r"), Msg(500, "b\r"), Msg(700, "c\r"), Msg(900, "d\r")};
  testing::WriteJamBase(b, f);
  Reader before = testing::OpenReader(b);
  std::vector<MsgHeader> at = before.Headers();
  ASSERT_EQ(at.size(), 4u);
  jamWriter w;
  {
    auto lock = w.Lock(b);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->SetSent(500, at[1]));
    ASSERT_TRUE(lock->SetSent(700, at[0]));  // slot 0 holds 500: searched for
    MsgHeader gone = at[3];
    gone.Slot = 7;
    ASSERT_TRUE(lock->SetSent(900, gone));
  }
  std::vector<bool> sent;
  Reader after = testing::OpenReader(b);
  for (const auto& h : after.Headers()) sent.push_back((h.Attr & jamSent) != 0);
  EXPECT_EQ(sent, (std::vector<bool>{false, true, true, true}));
  EXPECT_FALSE(platform::Exists(b + ".jhd"));  // flagging makes no .jhd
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
  EXPECT_EQ(testing::ReadMsgOf(b, 52)->Body, "hello\n");
  EXPECT_EQ(testing::StatsOf(b).High, 52);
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
    auto a = testing::ReadMsgOf(b, num);
    ASSERT_TRUE(a.has_value()) << num;
    EXPECT_EQ(a->Body, body);
  }
  EXPECT_EQ(testing::StatsOf(b).Active, 4);
  EXPECT_EQ(JhdCounts(d, "torn").second, 4u);
}

// The active count in .jhd must equal what Stats counts after every append,
// also when another program changed the base between appends.
TEST_F(AppendMsgTest, ActiveCountFollowsForeignChanges) {
  TempDir d;
  jamWriter w;  // one writer: its remembered count must notice what others did
  std::string b = d.Sub("f");
  JamFixtureBase f;
  f.Msgs = {Msg(0), Msg(0), Msg(0), Msg(0), Msg(0)};
  testing::WriteJamBase(b, f);
  auto check = [&](const char* step) {
    EXPECT_EQ(static_cast<std::int64_t>(JhdCounts(d, "f").second), testing::StatsOf(b).Active) << step;
  };
  ASSERT_TRUE(w.Append(b, Simple()).has_value());
  check("first append");
  ASSERT_TRUE(w.Append(b, Simple()).has_value());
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
  ASSERT_TRUE(w.Append(b, Simple()).has_value());
  check("after a foreign delete");
  EXPECT_EQ(JhdCounts(d, "f").second, 7u);

  // Another program adds an index record that points at an existing header.
  {
    std::string jdx = d.Read("f.jdx");
    d.Write("f.jdx", jdx + jdx.substr(0, 8));
  }
  ASSERT_TRUE(w.Append(b, Simple()).has_value());
  check("after a foreign index record");
  EXPECT_EQ(JhdCounts(d, "f").second, 9u);
}

TEST_F(AppendMsgTest, SlotThatPointsAtTheEndOfTheHeaderFile) {
  TempDir d;
  jamWriter w;  // one writer: its remembered count must notice what others did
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
  EXPECT_EQ(testing::StatsOf(b).Active, 2);
  ASSERT_EQ(*w.Append(b, Simple()), 4);
  EXPECT_EQ(testing::StatsOf(b).Active, 4);  // both slots now reach the new header
  EXPECT_EQ(JhdCounts(d, "e").second, 4u);
}

// A standard base with messages 200 and 201 as another JAM program leaves
// it (base number 200, 2 active, 5 changes), with a .jhd when jhdBaseNum
// is not 0.
void WriteStandardBase(const std::string& b, std::int32_t jhdBaseNum = 0) {
  JamFixtureBase f;
  f.BaseNum = jhdBaseNum;
  f.JhrHeader = true;
  f.JhrBaseNum = 200;
  f.JhrActive = 2;
  f.JhrModCount = 5;
  f.Msgs = {Msg(200), Msg(201)};
  testing::WriteJamBase(b, f);
}

// A standard base that another JAM program made: appends number from its
// base header, keep its counts, and never give it a .jhd.
TEST_F(AppendMsgTest, StandardBaseOfAnotherProgram) {
  TempDir d;
  std::string b = d.Sub("o");
  WriteStandardBase(b);
  EXPECT_EQ(testing::StatsOf(b).Active, 2);
  EXPECT_EQ(testing::ReadMsgOf(b, 201)->Num, 201);
  const std::string before = d.Read("o.jhr");

  EXPECT_EQ(*AppendMsg(b, Simple()), 202);
  EXPECT_EQ(*AppendMsg(b, Simple()), 203);
  std::string jhr = d.Read("o.jhr");
  EXPECT_EQ(U32At(jhr, 8), 7u);
  EXPECT_EQ(U32At(jhr, 12), 4u);
  EXPECT_EQ(U32At(jhr, 20), 200u);
  // Only the two counters of the base header changed in what was there.
  std::string expect = before;
  expect.replace(8, 8, jhr.substr(8, 8));
  EXPECT_EQ(jhr.substr(0, before.size()), expect);
  EXPECT_FALSE(platform::Exists(b + ".jhd"));
  EXPECT_TRUE(platform::Exists(b + ".jlr"));
  EXPECT_EQ(testing::ReadMsgOf(b, 202)->Body, "hello\n");
  EXPECT_EQ(testing::StatsOf(b).High, 203);

  ASSERT_TRUE(SetSent(b, 201));
  EXPECT_EQ(U32At(d.Read("o.jhr"), 8), 8u);
  EXPECT_TRUE(testing::ReadMsgOf(b, 201)->Sent);
  EXPECT_FALSE(platform::Exists(b + ".jhd"));
}

// A standard base that an earlier version gave a .jhd: it stays in the jhd
// layout, and the base header at the start of .jhr keeps in step.
TEST_F(AppendMsgTest, StandardBaseWithAJhdKeepsBothHeadersInStep) {
  TempDir d;
  std::string b = d.Sub("s");
  WriteStandardBase(b, 200);
  ASSERT_EQ(jamDetectLayout(b), jamLayout::Jhd);
  EXPECT_EQ(*AppendMsg(b, Simple()), 202);
  std::string jhr = d.Read("s.jhr"), jhd = d.Read("s.jhd");
  EXPECT_EQ(U32At(jhr, 8), 6u);
  EXPECT_EQ(U32At(jhr, 12), 3u);
  EXPECT_EQ(U32At(jhd, 8), 1u);
  EXPECT_EQ(U32At(jhd, 12), 3u);
  ASSERT_TRUE(SetSent(b, 202));
  EXPECT_EQ(U32At(d.Read("s.jhr"), 8), 7u);
  EXPECT_EQ(U32At(d.Read("s.jhd"), 8), 2u);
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
  EXPECT_EQ(testing::ReadMsgOf(b, 1)->From, "Ann");
}

TEST_F(AppendMsgTest, FailuresReturnTheFileSystemError) {
  TempDir d;
  EXPECT_FALSE(AppendMsg(d.Sub("missing/dir/base"), Simple()).has_value());

  std::string b = d.Sub("w");
  ASSERT_EQ(*AppendMsg(b, Simple()), 1);
  std::string jdx = d.Read("w.jdx"), jhr = d.Read("w.jhr"), jdt = d.Read("w.jdt");
  env.fault = [](std::string_view op, std::string_view path) -> std::error_code {
    if (op == "write" && path.ends_with(".jdx")) return std::make_error_code(std::errc::no_space_on_device);
    return {};
  };
  auto r = AppendMsg(b, Simple());
  env.fault = nullptr;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), std::errc::no_space_on_device);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("w.jdx"));
  // What the failed append wrote is cut back: every file ends in whole
  // records, as before.
  EXPECT_EQ(d.Read("w.jdx"), jdx);
  EXPECT_EQ(d.Read("w.jhr"), jhr);
  EXPECT_EQ(d.Read("w.jdt"), jdt);
  EXPECT_FALSE(testing::ReadMsgOf(b, 2).has_value());
  // The next append works, and the count is still right.
  EXPECT_EQ(*AppendMsg(b, Simple()), 2);
  EXPECT_EQ(Counts(d, "w"), std::make_pair(2u, 2u));
}

}  // namespace
}  // namespace quorvin::jam

namespace quorvin::jam {
namespace {

// A base in the jhd layout whose first slot was emptied: its first header
// still lies at offset 0 of .jhr and begins "JAM\0", but no index record
// points there any more. It is no standard base: appends and SetSent leave
// every existing header byte alone (but the attribute word flagged) and
// number new messages from 1.
TEST_F(AppendMsgTest, JhdLayoutWithItsFirstSlotEmptied) {
  struct {
    const char* name;
    bool jhd;
    bool bigFirst;
  } cases[] = {{"with .jhd", true, false},
               {"without .jhd", false, false},
               {"without .jhd, first header over 1024 bytes", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string b = d.Sub("e");
    JamFixtureBase f;
    if (c.jhd) f.BaseNum = 1;
    for (int i = 1; i <= 12; ++i) f.Msgs.push_back(Msg(0, "text " + std::to_string(i) + "\r"));
    if (c.bigFirst) f.Msgs[0].Subs.push_back({jamSubMsgID, std::string(1100, 'm')});
    f.Msgs[0].IdxOffsetOverride = -1;
    testing::WriteJamBase(b, f);
    // A REPLY CRC in the first header, where a base header keeps its base
    // message number.
    std::string before = d.Read("e.jhr");
    ASSERT_GE(before.size(), 1024u);
    before.replace(20, 4, "\x50\x23\x01\x00"s);  // 74576
    d.Write("e.jhr", before);

    ASSERT_EQ(jamDetectLayout(b), jamLayout::Jhd);
    auto n = AppendMsg(b, Simple("Bob", "new"));
    ASSERT_TRUE(n.has_value()) << n.error().text();
    EXPECT_EQ(*n, 13);
    std::string after = d.Read("e.jhr");
    EXPECT_EQ(after.substr(0, before.size()), before);

    ASSERT_TRUE(SetSent(b, 5));
    std::string expect = after;
    std::size_t at5 = U32At(d.Read("e.jdx"), 4 * 8 + 4) + 52;
    expect[at5] = static_cast<char>(expect[at5] | jamSent);
    EXPECT_EQ(d.Read("e.jhr"), expect);

    EXPECT_FALSE(testing::ReadMsgOf(b, 1).has_value());
    for (int i = 2; i <= 12; ++i) {
      auto a = testing::ReadMsgOf(b, i);
      ASSERT_TRUE(a.has_value()) << i;
      EXPECT_EQ(a->Body, "text " + std::to_string(i) + "\n");
      EXPECT_EQ(a->Sent, i == 5);
    }
    EXPECT_EQ(testing::ReadMsgOf(b, 13)->Body, "new\n");
    EXPECT_EQ(testing::StatsOf(b).Active, 12);
    // The jhd layout keeps (or gets) its .jhd, counted right.
    EXPECT_EQ(Counts(d, "e").second, 12u);
    EXPECT_FALSE(platform::Exists(b + ".jlr"));
  }
}

// Every failure of an append, at every write it makes, leaves the base as it
// was: the files end in whole records, the earlier messages read as before,
// and the next append numbers right and keeps the count. From nothing (the
// creation of a standard base) and from an existing base of each layout.
TEST_F(AppendMsgTest, FailureAtEveryWriteLeavesWholeRecords) {
  enum Start { kNothing, kStandard, kJhd };
  for (Start start : {kNothing, kStandard, kJhd}) {
    for (int failAt = 1;; ++failAt) {
      SCOPED_TRACE(::testing::Message() << "start " << start << ", failing call " << failAt);
      TempDir d;
      std::string b = d.Sub("x");
      if (start != kNothing) {
        JamFixtureBase f;
        f.JhrHeader = start == kStandard;
        f.BaseNum = start == kJhd ? 1 : 0;
        f.Msgs = {Msg(0, "a\r"), Msg(0, "b\r")};
        testing::WriteJamBase(b, f);
      }
      const std::int64_t had = start == kNothing ? 0 : 2;
      const std::string jhr0 = d.Read("x.jhr"), jdt0 = d.Read("x.jdt"), jdx0 = d.Read("x.jdx");
      int calls = 0;
      std::string failedOpen;  // an open that fails fails again under its upper-case name
      env.fault = [&](std::string_view op, std::string_view path) -> std::error_code {
        const auto full = std::make_error_code(std::errc::no_space_on_device);
        if (op == "open" && !failedOpen.empty() && path.size() == failedOpen.size() &&
            path.substr(0, path.size() - 3) == std::string_view(failedOpen).substr(0, failedOpen.size() - 3))
          return full;
        if ((op == "open" || op == "write") && path.find("x.j") != std::string_view::npos && ++calls == failAt) {
          if (op == "open") failedOpen = path;
          return full;
        }
        return {};
      };
      auto r = AppendMsg(b, Simple("Bob", "new"));
      env.fault = nullptr;
      if (r) {
        // The failure hit a write whose result is advisory (a counter).
        EXPECT_EQ(*r, had + 1);
      } else {
        EXPECT_EQ(r.error().code(), std::errc::no_space_on_device);
        EXPECT_EQ(d.Read("x.jdx"), jdx0);
        EXPECT_EQ(d.Read("x.jdt"), jdt0);
        // A new base may keep the base header it got before the failure.
        std::string jhr = d.Read("x.jhr");
        if (start == kNothing && jhr.size() == 1024) EXPECT_TRUE(jamIsBaseHeader(jhr));
        else EXPECT_EQ(jhr, jhr0);
        EXPECT_EQ(testing::StatsOf(b).Active, had);
      }
      for (std::int64_t i = 1; i <= had; ++i) EXPECT_TRUE(testing::ReadMsgOf(b, i).has_value()) << i;
      auto next = AppendMsg(b, Simple("Bob", "next"));
      ASSERT_TRUE(next.has_value()) << next.error().text();
      const std::int64_t active = testing::StatsOf(b).Active;
      EXPECT_EQ(active, had + (r ? 2 : 1));
      EXPECT_EQ(testing::ReadMsgOf(b, *next)->Body, "next\n");
      EXPECT_EQ(static_cast<std::int64_t>(Counts(d, "x").second), active);
      if (start != kJhd) {
        EXPECT_FALSE(platform::Exists(b + ".jhd"));
        EXPECT_TRUE(platform::Exists(b + ".jlr"));
        std::string jdx = d.Read("x.jdx");
        std::vector<std::uint32_t> offs;
        for (std::size_t p = 0; p + 8 <= jdx.size(); p += 8) offs.push_back(U32At(jdx, p + 4));
        EXPECT_EQ(WalkHeaders(d.Read("x.jhr")), offs);
      }
      if (calls < failAt) break;  // every call of the append has failed once
    }
  }
}

class JamLockTest : public ClockFixed {
 protected:
  void SetUp() override {
    ClockFixed::SetUp();
    env.lockWaitMs = 200;
  }
};

TEST_F(JamLockTest, WritersWaitForTheLockAndFailWhenItStays) {
  TempDir d;
  std::string b = d.Sub("k");
  ASSERT_EQ(*AppendMsg(b, Simple()), 1);
  const std::string jhr = d.Read("k.jhr"), jdx = d.Read("k.jdx"), jdt = d.Read("k.jdt");

  testing::HeldLock other(b + ".jhr");
  ASSERT_TRUE(other.ok());
  // Reading takes no lock.
  EXPECT_EQ(testing::StatsOf(b).Active, 1);
  EXPECT_TRUE(testing::ReadMsgOf(b, 1).has_value());
  EXPECT_EQ(testing::OpenReader(b).Headers().size(), 1u);

  const std::string locked = "JAM base " + b + " is locked by another program";
  auto t0 = std::chrono::steady_clock::now();
  auto r = AppendMsg(b, Simple());
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), locked);
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  auto s = SetSent(b, 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), locked);
  EXPECT_EQ(d.Read("k.jhr"), jhr);
  EXPECT_EQ(d.Read("k.jdx"), jdx);
  EXPECT_EQ(d.Read("k.jdt"), jdt);
  EXPECT_FALSE(testing::ReadMsgOf(b, 1)->Sent);

  // A lock on other bytes of .jhr is not the JAM lock.
  other.Release();
  testing::HeldLock elsewhere(b + ".jhr", 1, 100);
  ASSERT_TRUE(elsewhere.ok());
  ASSERT_TRUE(SetSent(b, 1));
  EXPECT_TRUE(testing::ReadMsgOf(b, 1)->Sent);
}

TEST_F(JamLockTest, AHolderThatFinishesInTimeIsWaitedFor) {
  env.lockWaitMs = 20000;
  TempDir d;
  std::string b = d.Sub("w");
  ASSERT_EQ(*AppendMsg(b, Simple()), 1);
  for (int op = 0; op < 2; ++op) {
    auto other = std::make_unique<testing::HeldLock>(b + ".jhr");
    ASSERT_TRUE(other->ok());
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      other->Release();
    });
    if (op == 0) {
      auto r = AppendMsg(b, Simple());
      release.join();
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, 2);
    } else {
      auto s = SetSent(b, 2);
      release.join();
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_TRUE(testing::ReadMsgOf(b, 2)->Sent);
    }
    // Given back when done.
    EXPECT_TRUE(testing::CanLock(b + ".jhr"));
  }
}

// A process that appends is killed at random moments; every state it leaves
// reads cleanly and takes the next append.
TEST_F(AppendMsgTest, KilledAppendsLeaveAReadableBase) {
  TempDir d;
  std::string b = d.Sub("kill");
  auto appends = [&] {
    jamWriter w;  // as a toss appends: one writer for the run
    for (int i = 0; i < 150; ++i)
      if (!w.Append(b, Simple("Bob", std::string(3000, static_cast<char>('a' + i % 26))))) return false;
    return true;
  };
  auto fresh = [&] {
    for (const char* ext : {".jhr", ".jdx", ".jdt", ".jlr", ".jhd"}) (void)platform::Remove(b + ext);
  };
  auto check = [&](bool) {
    // Messages 1..n, each whole; the headers walk cleanly.
    Reader reader = testing::OpenReader(b);
    AreaStats s = reader.Stats();
    for (std::int64_t i = 1; i <= s.Active; ++i) {
      auto a = reader.ReadMsg(i);
      ASSERT_TRUE(a.has_value()) << i;
      ASSERT_EQ(a->Body, std::string(3000, static_cast<char>('a' + (i - 1) % 26)) + "\n") << i;
      ASSERT_FALSE(a->TextCut);
    }
    EXPECT_EQ(s.High, s.Active);
    if (platform::Exists(b + ".jhr") && d.Read("kill.jhr").size() >= 1024) {
      auto walked = WalkHeaders(d.Read("kill.jhr"));
      ASSERT_GE(walked.size(), static_cast<std::size_t>(s.Active));
    }
    EXPECT_FALSE(platform::Exists(b + ".jhd"));
    auto next = AppendMsg(b, Simple("Bob", "after"));
    ASSERT_TRUE(next.has_value()) << next.error().text();
    EXPECT_EQ(*next, s.Active + 1);
    EXPECT_EQ(Counts(d, "kill").second, static_cast<std::uint32_t>(s.Active + 1));
    EXPECT_EQ(jamDetectLayout(b), jamLayout::Standard);
  };
  auto r = testing::RunKillRounds(appends, fresh, check, {.maxRounds = 40});
  std::printf("append kill rounds %d, killed mid-run %d (150 appends took %ld us)\n", r.rounds, r.killedMidway,
              r.tookMicros);
  EXPECT_GE(r.rounds, 10);
}

}  // namespace
}  // namespace quorvin::jam
