#include "jam/jam.h"
#include "jam/jam_rw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <tuple>

#include "platform/fs.h"
#include "support/jam_fixture.h"
#include "support/jam_read.h"
#include "support/temp_dir.h"

namespace quorvin::jam {
namespace {

using testing::JamFixtureBase;
using testing::JamFixtureMsg;
using testing::TempDir;
using ::testing::ElementsAre;
using namespace std::string_literals;

JamFixtureMsg Msg(std::int32_t num, std::string text = "", std::string from = "Ann") {
  JamFixtureMsg m;
  m.Num = num;
  m.Text = std::move(text);
  m.Subs = {{jamSubFrom, from}, {jamSubTo, "Bob"}, {jamSubSubject, "Hi"}};
  return m;
}

JamFixtureMsg EmptySlot() {
  JamFixtureMsg m;
  m.Empty = true;
  return m;
}

TEST(JamBase, TrimsBlanksAndTrailingSeparators) {
  EXPECT_EQ(jamBase(" C:\\MSGS\\MAIL\\ "), "C:\\MSGS\\MAIL");
  EXPECT_EQ(jamBase("/srv/msgs/mail//\\"), "/srv/msgs/mail");
  EXPECT_EQ(jamBase("\tmail"), "mail");
  EXPECT_EQ(jamBase(""), "");
}

TEST(JamOpen, FallsBackToUpperCaseExtension) {
  TempDir d;
  d.Write("MAIL.JDX", "12345678");
  auto f = jamOpenFile(d.Sub("MAIL") + "\\", ".jdx");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(idxSlots(*f), 1);
  EXPECT_FALSE(jamOpenFile(d.Sub("NONE"), ".jdx").has_value());
  // Read-write opens create the file under the name as written.
  ASSERT_TRUE(jamOpenRW(d.Sub("NEW"), ".jhr").has_value());
  EXPECT_TRUE(platform::Exists(d.Sub("NEW.jhr")));
}

// Every reader of a whole base, as a count of what it read (live messages,
// or messages read).
struct BaseReader {
  const char* name;
  std::function<Result<std::int64_t>(const std::string&)> read;
};
const BaseReader kBaseReaders[] = {
    {"Stats",
     [](const std::string& b) -> Result<std::int64_t> {
       auto st = Stats(b);
       if (!st) return Fail(st.error());
       return st->Active;
     }},
    {"Reader",
     [](const std::string& b) -> Result<std::int64_t> {
       auto r = Reader::Open(b);
       if (!r) return Fail(r.error());
       std::int64_t n = 0;
       for (const auto& h : r->Headers()) n += r->Read(h).has_value();
       return n;
     }},
    {"ReadMsg",
     [](const std::string& b) -> Result<std::int64_t> {
       std::int64_t n = 0;
       for (std::int64_t num : {1, 2}) {
         auto a = ReadMsg(b, num);
         if (!a) return Fail(a.error());
         n += a->has_value();
       }
       return n;
     }},
    {"jamRecentMessages",
     [](const std::string& b) -> Result<std::int64_t> {
       auto recent = jamRecentMessages(b, 10);
       if (!recent) return Fail(recent.error());
       return static_cast<std::int64_t>(recent->size());
     }},
};

// A missing base reads as empty; a file of the base that is there but
// cannot be read (a directory in its place) is an error naming it, for
// every reader and every file it opens.
TEST(JamReaders, MissingBaseIsEmptyUnreadableFileIsAnErrorNamingIt) {
  for (const BaseReader& r : kBaseReaders) {
    SCOPED_TRACE(r.name);
    TempDir d;
    auto none = r.read(d.Sub("none"));
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(*none, 0);
    for (const char* ext : {".jhd", ".jdx", ".jhr", ".jdt"}) {
      SCOPED_TRACE(ext);
      const std::string b = d.Sub(std::string("b") + ext + "-case");
      JamFixtureBase f;
      f.BaseNum = 1;
      f.Msgs = {Msg(1, "one\r"), Msg(2, "two\r")};
      testing::WriteJamBase(b, f);
      auto whole = r.read(b);
      ASSERT_TRUE(whole) << whole.error().text();
      EXPECT_EQ(*whole, 2);
      ASSERT_TRUE(platform::Remove(b + ext));
      d.Write(platform::BaseName(b) + ext + "/x", "");
      auto blocked = r.read(b);
      ASSERT_FALSE(blocked) << "read " << *blocked;
      EXPECT_NE(blocked.error().text().find("cannot read " + b + ext + ": "), std::string::npos)
          << blocked.error().text();
    }
  }
}

// The base header's readers: a .jhd or (without one) a .jhr that cannot be
// read is an error, not a base without a header.
TEST(JamReaders, UnreadableBaseHeaderIsAnError) {
  TempDir d;
  const std::string b = d.Sub("b");
  d.Write("b.jhd/x", "");
  auto created = jamCreated(b);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().text().find("cannot read " + b + ".jhd: "), std::string::npos) << created.error().text();
  EXPECT_FALSE(jamBaseMsg(b));
  const std::string c = d.Sub("c");
  d.Write("c.jhr/x", "");
  created = jamCreated(c);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().text().find("cannot read " + c + ".jhr: "), std::string::npos) << created.error().text();
}

TEST(JamBaseMsg, TakenFromJhdWhenValid) {
  TempDir d;
  std::string b = d.Sub("b");
  EXPECT_EQ(jamBaseMsg(b).value(), 1);  // no .jhd
  struct {
    std::string jhd;
    std::int32_t want;
  } cases[] = {
      {testing::JamBaseHeader(1, 0, 0, 100).substr(0, 20), 1},  // too short
      {testing::JamBaseHeader(1, 0, 0, 0), 1},
      {testing::JamBaseHeader(1, 0, 0, -5), 1},
      {testing::JamBaseHeader(1, 0, 0, 100).substr(0, 24), 100},
      {testing::JamBaseHeader(1, 0, 0, 100), 100},
  };
  for (const auto& c : cases) {
    d.Write("b.jhd", c.jhd);
    EXPECT_EQ(jamBaseMsg(b).value(), c.want) << c.jhd.size();
  }
}

// A header written reads back field for field, at the offsets JAM gives
// them; what the encoder does not set stays 0.
TEST(JamFixedHeader, EncodeMirrorsDecode) {
  jamFixedHdr h;
  h.SubLen = 0x01020304;
  h.Date = 0x05060708;
  h.Num = -2;
  h.Attr = 0x80000001;
  h.TxtOff = 0x0A0B0C0D;
  h.TxtLen = 0xFFFFFFFF;
  h.MsgIdCrc = 0x11223344;
  h.ReplyCrc = 0x55667788;
  h.PwdCrc = 0x99AABBCC;
  std::string b = jamEncodeHdr(h);
  ASSERT_EQ(b.size(), jamMsgHdrSize);
  EXPECT_EQ(b.substr(0, 6), "JAM\0\x01\0"s);
  EXPECT_EQ(b.substr(jamHdrPwdCrc, 4), "\xCC\xBB\xAA\x99"s);
  EXPECT_EQ(b.substr(jamHdrNum, 4), "\xFE\xFF\xFF\xFF"s);
  jamFixedHdr back;
  ASSERT_TRUE(jamDecodeHdr(b, &back));
  EXPECT_EQ(std::tie(back.SubLen, back.Date, back.Num, back.Attr, back.TxtOff, back.TxtLen, back.MsgIdCrc,
                     back.ReplyCrc, back.PwdCrc),
            std::tie(h.SubLen, h.Date, h.Num, h.Attr, h.TxtOff, h.TxtLen, h.MsgIdCrc, h.ReplyCrc, h.PwdCrc));
  for (std::size_t at : {12u, 24u, 28u, 32u, 40u, 44u, 56u, 72u})
    EXPECT_EQ(b.substr(at, 4), std::string(4, '\0')) << at;
  EXPECT_FALSE(jamDecodeHdr(b.substr(0, jamMsgHdrSize - 1), &back));
}

TEST(IdxSlots, CountsOnlyCompleteRecords) {
  TempDir d;
  for (auto [size, want] : {std::pair{0, 0}, {7, 0}, {8, 1}, {17, 2}}) {
    d.Write("x.jdx", std::string(static_cast<std::size_t>(size), 'x'));
    auto f = jamOpenFile(d.Sub("x"), ".jdx");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(idxSlots(*f), want) << size;
  }
}

TEST(JamRead, EmptySlotAndUnsetNumbers) {
  TempDir d;
  std::string b = d.Sub("area");
  JamFixtureBase f;
  f.BaseNum = 100;
  f.Msgs = {Msg(0, "one\r"), EmptySlot(), Msg(0, "three\r")};
  testing::WriteJamBase(b, f);

  AreaStats st = testing::StatsOf(b);
  EXPECT_EQ(st.Active, 2);
  EXPECT_EQ(st.First, 100);
  EXPECT_EQ(st.High, 102);
  EXPECT_FALSE(testing::ReadMsgOf(b, 101).has_value());
  auto a = testing::ReadMsgOf(b, 102);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Num, 102);
  EXPECT_EQ(a->Body, "three\n");
  EXPECT_EQ(a->From, "Ann");
  EXPECT_FALSE(testing::ReadMsgOf(b, 0).has_value());
  EXPECT_FALSE(testing::ReadMsgOf(b, 103).has_value());
}

TEST(JamRead, StoredNumberFoundByScanning) {
  TempDir d;
  std::string b = d.Sub("area");
  JamFixtureBase f;
  f.Msgs = {Msg(500, "x")};
  // Enough slots to need more than one index block in the scan.
  for (int i = 0; i < 700; ++i) f.Msgs.push_back(EmptySlot());
  f.Msgs.push_back(Msg(900, "y"));
  testing::WriteJamBase(b, f);
  EXPECT_FALSE(testing::ReadMsgOf(b, 1).has_value());
  auto a = testing::ReadMsgOf(b, 500);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Num, 500);
  auto z = testing::ReadMsgOf(b, 900);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->Body, "y");
  AreaStats st = testing::StatsOf(b);
  EXPECT_EQ(st.Active, 2);
  EXPECT_EQ(st.First, 500);
  EXPECT_EQ(st.High, 900);
}

TEST(JamFindMsg, DenseSlotWinsOverEarlierDuplicate) {
  TempDir d;
  std::string b = d.Sub("dup");
  JamFixtureBase f;
  f.Msgs = {Msg(3, "first"), Msg(0, "second"), Msg(0, "third")};  // slot 2 is number 3 too
  testing::WriteJamBase(b, f);
  auto a = testing::ReadMsgOf(b, 3);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Body, "third");
  Reader r = testing::OpenReader(b);
  auto ra = r.ReadMsg(3);
  ASSERT_TRUE(ra.has_value());
  EXPECT_EQ(ra->Body, "third");

  // Without the dense slot, the first slot that holds the number wins.
  f.Msgs = {Msg(7, "first"), Msg(7, "second")};
  testing::WriteJamBase(b, f);
  EXPECT_EQ(testing::ReadMsgOf(b, 7)->Body, "first");
  Reader r2 = testing::OpenReader(b);
  EXPECT_EQ(r2.ReadMsg(7)->Body, "first");
}

// A standard base that was purged and renumbered keeps its base number in
// the base header at the start of .jhr: its dense slots count from there,
// found at once (slot 2 for 5003, not the damaged copy in slot 0 that a walk
// from the start would meet first), by the free functions, the reader and
// the writer's flagging alike.
TEST(JamFindMsg, RenumberedStandardBaseCountsSlotsFromItsHeader) {
  TempDir d;
  std::string b = d.Sub("renum");
  JamFixtureBase f;
  f.JhrHeader = true;
  f.JhrBaseNum = 5001;
  f.Msgs = {Msg(5003, "stray copy"), Msg(5002, "second"), Msg(5003, "third"), Msg(5004, "fourth")};
  testing::WriteJamBase(b, f);
  EXPECT_EQ(testing::ReadMsgOf(b, 5003)->Body, "third");
  EXPECT_EQ(testing::ReadMsgOf(b, 5002)->Body, "second");
  Reader r = testing::OpenReader(b);
  EXPECT_EQ(r.ReadMsg(5003)->Body, "third");
  EXPECT_EQ(r.ReadMsg(5004)->Body, "fourth");

  ASSERT_TRUE(jamWriter().SetSent(b, 5003));
  EXPECT_TRUE(testing::ReadMsgOf(b, 5003)->Sent);
  Reader after = testing::OpenReader(b);
  EXPECT_FALSE(after.Find(5002) && (after.Find(5002)->Attr & jamSent));
  std::vector<std::string> sent;
  for (const auto& h : after.Headers())
    if (h.Attr & jamSent) sent.push_back(after.Read(h)->Body);
  EXPECT_EQ(sent, std::vector<std::string>{"third"});
}

// A reader that keeps only some headers still counts every live message.
TEST(Reader, KeepsOnlyWhatItIsAskedToKeep) {
  TempDir d;
  std::string b = d.Sub("keep");
  JamFixtureBase f;
  f.Msgs = {Msg(0, "a"), Msg(0, "b"), Msg(0, "c"), Msg(0, "d")};
  f.Msgs[1].Attr |= jamSent;
  f.Msgs[3].Attr |= jamSent;
  testing::WriteJamBase(b, f);
  auto r = Reader::Open(b, [](const MsgHeader& h) { return (h.Attr & jamSent) == 0; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stats().Active, 4);
  EXPECT_EQ(r->Stats().First, 1);
  EXPECT_EQ(r->Stats().High, 4);
  std::vector<std::int64_t> kept;
  for (const auto& h : r->Headers()) kept.push_back(h.Num);
  EXPECT_EQ(kept, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(r->ReadMsg(3)->Body, "c");
  EXPECT_FALSE(r->Find(2));
}

TEST(SplitJamText, LineEndsAndKludges) {
  struct {
    std::string raw, body;
    std::vector<std::string> kludges;
    std::int64_t lines;
  } cases[] = {
      {"Hello\rWorld\r\x01MSGID: 1:2/3 abc\r", "Hello\nWorld\n", {"MSGID: 1:2/3 abc"}, 2},
      {"Hi", "Hi", {}, 1},
      {"", "", {}, 0},
      {"a\r\nb\nc\rd", "a\nb\nc\nd", {}, 4},
      {"\x01PID: x\r\x01TID: y\rtext\r\n", "text\n", {"PID: x", "TID: y"}, 1},
      {"\r\r", "\n\n", {}, 2},
      {"a\x01k\r", "a\x01k\n", {}, 1},  // 0x01 counts only at a line's start
  };
  TempDir d;
  for (const auto& c : cases) {
    jamText t = splitJamText(c.raw);
    EXPECT_EQ(t.Body, c.body) << c.raw;
    EXPECT_EQ(t.Kludges, c.kludges) << c.raw;
    // Bytes and Lines as ReadMsg reports them.
    JamFixtureBase f;
    f.Msgs = {Msg(0, c.raw)};
    testing::WriteJamBase(d.Sub("t"), f);
    auto a = testing::ReadMsgOf(d.Sub("t"), 1);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->Bytes, static_cast<std::int64_t>(c.body.size()));
    EXPECT_EQ(a->Lines, c.lines) << c.raw;
  }
}

TEST(ParseJamSubs, FieldsTrimmingAndLimits) {
  Article a;
  std::string buf = testing::JamSubfield(jamSubTo, " Bob ") + testing::JamSubfield(jamSubMsgID, " 1:2/3 abc ") +
                    testing::JamSubfield(jamSubOrig, " 2:280/1 ") + testing::JamSubfield(jamSubDest, "1:1/1\0\0"s) +
                    testing::JamSubfield(jamSubReplyID, "r1") + testing::JamSubfield(99, "skipped") +
                    testing::JamSubfield(jamSubSubject, "first") + testing::JamSubfield(jamSubSubject, "later") +
                    testing::JamSubfield(jamSubFrom, "Al\0"s);
  parseJamSubs(buf, a);
  EXPECT_EQ(a.To, " Bob ");
  EXPECT_EQ(a.MsgID, "1:2/3 abc");
  EXPECT_EQ(a.Orig, "2:280/1");
  EXPECT_EQ(a.Dest, "1:1/1");
  EXPECT_EQ(a.ReplyID, "r1");
  EXPECT_EQ(a.Subject, "later");
  EXPECT_EQ(a.From, "Al");

  // A subfield that runs past the block ends parsing; one of any length
  // inside the block is read.
  Article b;
  std::string cut = testing::JamSubfield(jamSubFrom, "Ann") + testing::JamSubfield(jamSubTo, "Bobby");
  parseJamSubs(std::string_view(cut).substr(0, cut.size() - 1), b);
  EXPECT_EQ(b.From, "Ann");
  EXPECT_EQ(b.To, "");
  Article c;
  parseJamSubs(testing::JamSubfield(jamSubFrom, std::string(4001, 'x')) + testing::JamSubfield(jamSubTo, "Bob"), c);
  EXPECT_EQ(c.From, std::string(4001, 'x'));
  EXPECT_EQ(c.To, "Bob");
  Article d;
  std::string huge = testing::JamSubfield(jamSubFrom, "Ann");
  huge.replace(4, 4, "\xFF\xFF\xFF\xFF"s);  // 4 GiB claimed
  parseJamSubs(huge + testing::JamSubfield(jamSubTo, "Bob"), d);
  EXPECT_EQ(d.From, "");
  EXPECT_EQ(d.To, "");
}

// Subfield blocks longer than other readers take, as other programs may
// write them, are read whole when .jhr holds them; one that runs past the
// end of .jhr is not read.
TEST(JamRead, LongSubfieldBlocksAreReadWhenPresent) {
  TempDir d;
  std::string b = d.Sub("long");
  JamFixtureBase f;
  JamFixtureMsg big = Msg(0, "text\r");
  big.Subs = {{jamSubFrom, std::string(5000, 'A')}, {jamSubTo, "Bob"}, {jamSubSubject, std::string(70000, 'S')}};
  JamFixtureMsg small = Msg(0, "t2\r");
  small.Subs = {{jamSubFrom, std::string(4000 - 8, 'A')}};  // block of exactly 4000 bytes
  JamFixtureMsg past = Msg(0, "t3\r");
  past.SubLenOverride = 1 << 20;  // a megabyte claimed, a few bytes there
  f.Msgs = {big, small, past};
  testing::WriteJamBase(b, f);
  Reader r = testing::OpenReader(b);
  for (auto a : {testing::ReadMsgOf(b, 1), r.ReadMsg(1)}) {
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->From, std::string(5000, 'A'));
    EXPECT_EQ(a->To, "Bob");
    EXPECT_EQ(a->Subject, std::string(70000, 'S'));
    EXPECT_EQ(a->Body, "text\n");
  }
  for (auto a : {testing::ReadMsgOf(b, 2), r.ReadMsg(2)}) {
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->From.size(), 4000u - 8);
  }
  for (auto a : {testing::ReadMsgOf(b, 3), r.ReadMsg(3)}) {
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->From, "");
    EXPECT_EQ(a->Body, "t3\n");
  }
}

TEST(JamRead, AttributesAndDates) {
  TempDir d;
  std::string b = d.Sub("attr");
  JamFixtureBase f;
  JamFixtureMsg m = Msg(0, "x");
  m.Attr = jamPrivate | jamRcvd | jamSent | jamKillSent | jamCrash | jamFAttach;
  m.Date = 0;
  JamFixtureMsg n = Msg(0, "y");
  n.Attr = jamLocal;
  n.Date = 4294967295u;
  f.Msgs = {m, n};
  testing::WriteJamBase(b, f);
  auto a = testing::ReadMsgOf(b, 1);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->Private && a->Received && a->Sent && a->KillSent && a->Crash && a->FAttach);
  EXPECT_FALSE(a->Deleted);
  EXPECT_EQ(a->Attr, m.Attr);
  EXPECT_EQ(a->Date, 0);
  auto c = testing::ReadMsgOf(b, 2);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->Private || c->Received || c->Sent || c->KillSent || c->Crash || c->FAttach);
  EXPECT_EQ(c->Date, 4294967295LL);  // unsigned: a date in 2106
}

// A base with every kind of damage, read by the free functions and by Reader.
class DamagedBase : public ::testing::Test {
 protected:
  void SetUp() override {
    JamFixtureBase f;
    f.BaseNum = 10;
    JamFixtureMsg badSig = Msg(0, "bad");
    badSig.Signature = "JAX";
    JamFixtureMsg deleted = Msg(0, "gone");
    deleted.Attr = jamDeleted | jamLocal;
    JamFixtureMsg beyondHdr = Msg(0, "lost");
    beyondHdr.IdxOffsetOverride = 1 << 30;  // header offset past the end of .jhr
    JamFixtureMsg hugeText = Msg(0, "short text\r");
    hugeText.TextLenOverride = 0x7FFFFFFF;  // 2 GiB claimed, a few bytes present
    JamFixtureMsg negText = Msg(0, "neg");
    negText.TextLenOverride = 0xFFFFFFF0u;  // 4 GiB less 16 claimed (unsigned, not negative)
    JamFixtureMsg hugeSubs = Msg(0, "subs");
    hugeSubs.SubLenOverride = 0xFFFFFFFFu;
    JamFixtureMsg shortSubs = Msg(0, "ok\r");
    shortSubs.SubLenOverride = 3000;  // beyond the end of .jhr: the block cannot be read
    f.Msgs = {Msg(0, "good\r"), badSig, EmptySlot(), deleted, beyondHdr, hugeText, negText, hugeSubs, shortSubs};
    base_ = dir_.Sub("dmg");
    testing::WriteJamBase(base_, f);
  }
  TempDir dir_;
  std::string base_;
};

TEST_F(DamagedBase, DamagedSlotsAreEmptyAndLengthsAreBounded) {
  AreaStats st = testing::StatsOf(base_);
  EXPECT_EQ(st.Active, 5);  // good, hugeText, negText, hugeSubs, shortSubs
  EXPECT_EQ(st.First, 10);
  EXPECT_EQ(st.High, 18);
  for (int n : {11, 12, 13, 14}) EXPECT_FALSE(testing::ReadMsgOf(base_, n).has_value()) << n;
  auto huge = testing::ReadMsgOf(base_, 15);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->Body, "short text\nnegsubsok\n");  // as far as .jdt goes
  auto neg = testing::ReadMsgOf(base_, 16);
  ASSERT_TRUE(neg.has_value());
  EXPECT_EQ(neg->Body, "negsubsok\n");
  EXPECT_TRUE(neg->TextCut);
  auto subs = testing::ReadMsgOf(base_, 17);
  ASSERT_TRUE(subs.has_value());
  EXPECT_EQ(subs->From, "");
  EXPECT_EQ(subs->Body, "subs");
  auto sh = testing::ReadMsgOf(base_, 18);
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->Body, "ok\n");
  EXPECT_EQ(sh->From, "");
}

TEST_F(DamagedBase, ReaderAgreesWithFreeFunctions) {
  Reader r = testing::OpenReader(base_);
  AreaStats a = testing::StatsOf(base_), b = r.Stats();
  EXPECT_EQ(a.Active, b.Active);
  EXPECT_EQ(a.First, b.First);
  EXPECT_EQ(a.High, b.High);
  EXPECT_EQ(r.BaseNum(), 10);
  EXPECT_EQ(r.Slots(), 9);
  std::vector<std::int64_t> nums;
  for (const auto& h : r.Headers()) nums.push_back(h.Num);
  EXPECT_THAT(nums, ElementsAre(10, 15, 16, 17, 18));
  for (std::int64_t n = 0; n <= 20; ++n) {
    auto x = testing::ReadMsgOf(base_, n);
    auto y = r.ReadMsg(n);
    ASSERT_EQ(x.has_value(), y.has_value()) << n;
    if (!x) continue;
    EXPECT_EQ(x->Num, y->Num);
    EXPECT_EQ(x->From, y->From);
    EXPECT_EQ(x->Body, y->Body);
    EXPECT_EQ(x->Kludges, y->Kludges);
    EXPECT_EQ(x->Attr, y->Attr);
  }
}

TEST(JamRead, MissingFiles) {
  TempDir d;
  std::string b = d.Sub("m");
  JamFixtureBase f;
  f.BaseNum = 7;
  f.Msgs = {Msg(0, "a\r\x01K\r"), Msg(0, "b")};
  testing::WriteJamBase(b, f);

  std::remove((b + ".jdt").c_str());
  auto a = testing::ReadMsgOf(b, 7);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Body, "");
  EXPECT_TRUE(a->Kludges.empty());
  EXPECT_EQ(a->Bytes, 0);
  EXPECT_EQ(a->Lines, 0);
  EXPECT_EQ(a->From, "Ann");

  std::remove((b + ".jhr").c_str());
  AreaStats st = testing::StatsOf(b);
  EXPECT_EQ(st.Active, 0);
  EXPECT_EQ(st.First, 0);
  EXPECT_EQ(st.High, 8);
  EXPECT_FALSE(testing::ReadMsgOf(b, 7).has_value());
  EXPECT_EQ(testing::OpenReader(b).Stats().High, 8);

  std::remove((b + ".jdx").c_str());
  st = testing::StatsOf(b);
  EXPECT_EQ(st.Active + st.First + st.High, 0);
  EXPECT_FALSE(testing::ReadMsgOf(b, 7).has_value());
}

TEST(JamRead, TruncatedHeaderFileAndUnreadableSubfields) {
  TempDir d;
  std::string b = d.Sub("t");
  JamFixtureBase f;
  f.Msgs = {Msg(0, "one"), Msg(0, "two")};
  testing::WriteJamBase(b, f);
  std::string jhr = d.Read("t.jhr");
  // Cut the second header inside its subfields, then inside its fixed part.
  d.Write("t.jhr", jhr.substr(0, jhr.size() - 2));
  auto a = testing::ReadMsgOf(b, 2);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->From, "");  // subfield block cannot be read whole
  EXPECT_EQ(a->Body, "two");
  EXPECT_EQ(testing::StatsOf(b).Active, 2);
  std::size_t second = jhr.size() / 2;  // both headers have the same size
  d.Write("t.jhr", jhr.substr(0, second + 40));
  EXPECT_FALSE(testing::ReadMsgOf(b, 2).has_value());
  EXPECT_EQ(testing::StatsOf(b).Active, 1);
  EXPECT_EQ(testing::OpenReader(b).Stats().Active, 1);
}

TEST(Reader, WalksHeadersAndReadsChosenMessages) {
  TempDir d;
  std::string b = d.Sub("w");
  JamFixtureBase f;
  for (int i = 0; i < 3000; ++i) {
    JamFixtureMsg m = Msg(0, "text " + std::to_string(i) + "\r");
    m.Attr = (i % 100 == 7) ? jamLocal : (jamLocal | jamSent);
    f.Msgs.push_back(m);
  }
  testing::WriteJamBase(b, f);
  Reader r = testing::OpenReader(b);
  std::vector<std::int64_t> unsent;
  for (const auto& h : r.Headers())
    if (!(h.Attr & jamSent)) unsent.push_back(h.Num);
  ASSERT_EQ(unsent.size(), 30u);
  for (auto n : unsent) {
    auto a = r.ReadMsg(n);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->Body, "text " + std::to_string(n - 1) + "\n");
  }
  // Out of file order, too.
  auto last = r.ReadMsg(3000);
  auto first = r.ReadMsg(1);
  ASSERT_TRUE(last && first);
  EXPECT_EQ(last->Body, "text 2999\n");
  EXPECT_EQ(first->Body, "text 0\n");
}

// Headers and texts that straddle the large blocks a walk reads, and a text
// larger than a block.
TEST(Reader, BlockBoundaries) {
  TempDir d;
  std::string b = d.Sub("big");
  JamFixtureBase f;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    JamFixtureMsg m = Msg(0, "text " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), '.') + "\r",
                          "User " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 29), ' '));
    if (i == 9000) m.Text = std::string(1536 * 1024, 'L') + "\r";
    f.Msgs.push_back(std::move(m));
  }
  testing::WriteJamBase(b, f);
  Reader r = testing::OpenReader(b);
  ASSERT_EQ(r.Headers().size(), static_cast<std::size_t>(n));
  for (const auto& h : r.Headers()) {
    auto a = r.Read(h);
    ASSERT_TRUE(a.has_value()) << h.Num;
    auto i = static_cast<int>(h.Num - 1);
    ASSERT_EQ(a->From, "User " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 29), ' '));
    if (i == 9000) {
      ASSERT_EQ(a->Body, std::string(1536 * 1024, 'L') + "\n");
    } else {
      ASSERT_EQ(a->Body, "text " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), '.') + "\n");
    }
  }
  for (int num : {1, 9001, 20000, 4711}) {
    auto x = testing::ReadMsgOf(b, num);
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(x->Body, r.ReadMsg(num)->Body);
  }
}

TEST(JamCreated, FromEitherBaseHeader) {
  TempDir d;
  d.Write("old.jhd", testing::JamBaseHeader(1796000000, 3, 1, 1));
  d.Write("old.jhr", std::string("JAM\0\x01\0\0\0", 8));  // a message header, not a base header
  d.Write("std.jhr", testing::JamBaseHeader(1796000001, 0, 0, 1));
  d.Write("UPPER.JHD", testing::JamBaseHeader(1796000002, 0, 0, 1));
  d.Write("bad.jhd", "XYZ\0\x01\0\0\0");
  d.Write("short.jhd", "JAM");
  // A jhd-layout base without its .jhd: the message header at the start of
  // .jhr (revision 1 where a base header keeps its creation date) is none.
  JamFixtureBase nojhd;
  nojhd.Msgs = {Msg(0, std::string(1100, 't'), std::string(1000, 'f'))};
  testing::WriteJamBase(d.Sub("nojhd"), nojhd);
  EXPECT_EQ(jamCreated(d.Sub("old")).value(), 1796000000u);
  EXPECT_EQ(jamCreated(d.Sub("std")).value(), 1796000001u);
  EXPECT_EQ(jamCreated(d.Sub("upper")).value(), 1796000002u);
  EXPECT_EQ(jamCreated(d.Sub("bad")).value(), 0u);
  EXPECT_EQ(jamCreated(d.Sub("short")).value(), 0u);
  EXPECT_EQ(jamCreated(d.Sub("missing")).value(), 0u);
  EXPECT_EQ(jamCreated(d.Sub("nojhd")).value(), 0u);
}

}  // namespace
}  // namespace quorvin::jam

namespace quorvin::jam {
namespace {

// A text whose stored length runs past the end of .jdt reads as far as it
// goes and says so; the texts of other messages never count as its own.
TEST(JamRead, TextPastTheEndIsCut) {
  TempDir d;
  std::string b = d.Sub("t");
  JamFixtureBase f;
  JamFixtureMsg huge = Msg(0, "mine\r");
  huge.TextLenOverride = 0x7fffffff;
  JamFixtureMsg last = Msg(0, "cut\r");
  last.TextLenOverride = 9;  // 4 bytes there, 5 missing at the end of the file
  f.Msgs = {Msg(0, "first\r"), huge, Msg(0, "other\r"), Msg(0, ""), last};
  testing::WriteJamBase(b, f);

  struct {
    std::int64_t num;
    bool cut;
    std::string body;
  } want[] = {{1, false, "first\n"}, {2, true, "mine\nother\ncut\n"}, {3, false, "other\n"},
              {4, false, ""},        {5, true, "cut\n"}};
  Reader r = testing::OpenReader(b);
  for (const auto& w : want) {
    auto a = testing::ReadMsgOf(b, w.num);
    auto ra = r.ReadMsg(w.num);
    ASSERT_TRUE(a && ra) << w.num;
    EXPECT_EQ(a->TextCut, w.cut) << w.num;
    EXPECT_EQ(ra->TextCut, w.cut) << w.num;
    EXPECT_EQ(a->Body, w.body) << w.num;
    EXPECT_EQ(ra->Body, w.body) << w.num;
  }

  // Without .jdt every message with a text is cut; one without is not.
  std::remove((b + ".jdt").c_str());
  EXPECT_TRUE(testing::ReadMsgOf(b, 1)->TextCut);
  EXPECT_FALSE(testing::ReadMsgOf(b, 4)->TextCut);
  EXPECT_TRUE(testing::OpenReader(b).ReadMsg(1)->TextCut);
}

// Text lengths and offsets are unsigned: a length from 0x80000000 up, or an
// offset whose sum with the length passes 2^32, lies past the end of .jdt
// like any other; it is never taken for a message without text.
TEST(JamRead, LengthsAndOffsetsPastAnyFileAreCut) {
  TempDir d;
  std::string b = d.Sub("u");
  JamFixtureBase f;
  JamFixtureMsg all = Msg(0, "all\r");
  all.TextLenOverride = 0xFFFFFFFF;
  JamFixtureMsg half = Msg(0, "half\r");
  half.TextLenOverride = 0x80000000;
  JamFixtureMsg wrap = Msg(0, "wrap\r");
  wrap.TextLenOverride = 0x20;  // its offset becomes 0xFFFFFFF0 below: the sum is 0x1_0000_0010
  f.Msgs = {Msg(0, "first\r"), all, half, wrap, Msg(0, "last\r")};
  testing::WriteJamBase(b, f);
  std::string jhr = d.Read("u.jhr"), jdx = d.Read("u.jdx");
  const std::uint32_t at = testing::U32At(jdx, 3 * 8 + 4) + 60;
  jhr.replace(at, 4, "\xF0\xFF\xFF\xFF"s);
  d.Write("u.jhr", jhr);

  struct {
    std::int64_t num;
    bool cut;
    std::string body;
  } want[] = {{1, false, "first\n"},
              {2, true, "all\nhalf\nwrap\nlast\n"},
              {3, true, "half\nwrap\nlast\n"},
              {4, true, ""},
              {5, false, "last\n"}};
  Reader r = testing::OpenReader(b);
  for (const auto& w : want) {
    auto a = testing::ReadMsgOf(b, w.num);
    auto ra = r.ReadMsg(w.num);
    ASSERT_TRUE(a && ra) << w.num;
    EXPECT_EQ(a->TextCut, w.cut) << w.num;
    EXPECT_EQ(ra->TextCut, w.cut) << w.num;
    EXPECT_EQ(a->Body, w.body) << w.num;
    EXPECT_EQ(ra->Body, w.body) << w.num;
  }
}

// Where the base header lies. A base in the jhd layout whose .jhr begins
// with a message header must never be taken for a standard base, whatever
// its first slot holds.
TEST(JamLayout, Detection) {
  auto smallMsgs = [] {
    std::vector<JamFixtureMsg> v;
    for (int i = 0; i < 12; ++i) v.push_back(Msg(0, "text\r"));
    return v;
  };
  struct Case {
    const char* name;
    std::function<void(JamFixtureBase&)> build;
    std::function<void(const std::string& base)> after;  // may damage the files further
    jamLayout want;
  } cases[] = {
      {"nothing yet", nullptr, nullptr, jamLayout::New},
      {"jhd layout", [&](JamFixtureBase& f) { f.BaseNum = 1, f.Msgs = smallMsgs(); }, nullptr, jamLayout::Jhd},
      {"jhd layout without .jhd", [&](JamFixtureBase& f) { f.Msgs = smallMsgs(); }, nullptr, jamLayout::Jhd},
      {"jhd layout without .jhd, slot 0 emptied",
       [&](JamFixtureBase& f) {
         f.Msgs = smallMsgs();
         f.Msgs[0].IdxOffsetOverride = -1;
       },
       nullptr, jamLayout::Jhd},
      {"jhd layout without .jhd, slot 0 emptied, first header over 1024 bytes",
       [&](JamFixtureBase& f) {
         f.Msgs = smallMsgs();
         f.Msgs[0].Subs.push_back({jamSubMsgID, std::string(1100, 'm')});
         f.Msgs[0].IdxOffsetOverride = -1;
       },
       nullptr, jamLayout::Jhd},
      {"standard", [&](JamFixtureBase& f) { f.JhrHeader = true, f.Msgs = smallMsgs(); }, nullptr,
       jamLayout::Standard},
      {"standard, no messages", [&](JamFixtureBase& f) { f.JhrHeader = true; }, nullptr, jamLayout::Standard},
      {"standard with a .jhd", [&](JamFixtureBase& f) { f.BaseNum = 1, f.JhrHeader = true; }, nullptr,
       jamLayout::Jhd},
      {"standard header, an index record points into it",
       [&](JamFixtureBase& f) {
         f.JhrHeader = true;
         f.Msgs = smallMsgs();
         f.Msgs[3].IdxOffsetOverride = 500;
       },
       nullptr, jamLayout::Jhd},
      {"standard header with bytes in its reserved area",
       [&](JamFixtureBase& f) { f.JhrHeader = true, f.Msgs = smallMsgs(); },
       [](const std::string& base) {
         std::string jhr = testing::ReadNative(base + ".jhr");
         jhr[600] = 'x';
         std::FILE* fp = std::fopen((base + ".jhr").c_str(), "wb");
         std::fwrite(jhr.data(), 1, jhr.size(), fp);
         std::fclose(fp);
       },
       jamLayout::Standard},
      {"a cut-off base header, no index", [](JamFixtureBase&) {},
       [](const std::string& base) {
         std::FILE* fp = std::fopen((base + ".jhr").c_str(), "wb");
         std::fwrite("JAM\0\1\2\3", 1, 7, fp);
         std::fclose(fp);
       },
       jamLayout::New},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string b = d.Sub("l");
    if (c.build) {
      JamFixtureBase f;
      c.build(f);
      testing::WriteJamBase(b, f);
    }
    if (c.after) c.after(b);
    EXPECT_EQ(jamDetectLayout(b), c.want) << c.name;
  }
  // A message header at offset 0 against a base header, byte by byte.
  std::string hdr = testing::JamBaseHeader(1700000000, 3, 2, 1);
  EXPECT_TRUE(jamIsBaseHeader(hdr));
  EXPECT_FALSE(jamIsBaseHeader(hdr.substr(0, 1023)));
  std::string msg = hdr;
  msg[4] = 1, msg[5] = msg[6] = msg[7] = 0;  // revision 1, reserved 0
  EXPECT_TRUE(jamIsBaseHeader(msg));         // ... but nothing in the reserved bytes
  msg[76] = 2;                               // the first subfield's identifier
  EXPECT_FALSE(jamIsBaseHeader(msg));
}

}  // namespace
}  // namespace quorvin::jam
