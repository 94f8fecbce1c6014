/*
 * Unit tests for the message id helpers: the dot-atom and msg-id syntax checks, the choice of
 * host, parsing of FTN MSGID values, the FTN and local id forms and their uniqueness, and how
 * REPLY values map to a parent id. Tables of cases run in loops, and each failure prints the input
 * that caused it.
 */
#include <gtest/gtest.h>

#include <set>

#include "mime/message_id.h"

namespace quorvin::mime {
namespace {

TEST(MessageId, DotAtomAndMsgIdSyntax) {
  for (const char* ok : {"a", "bbs.example.org", "x!#$%&'*+-/=?^_`{|}~y", "a.b.c"})
    EXPECT_TRUE(isDotAtom(ok)) << ok;
  for (const char* bad : {"", ".a", "a.", "a..b", "a b", "a@b", "a\r\nb", "\xC3\xA4", "a(b)", "[1.2.3.4]"})
    EXPECT_FALSE(isDotAtom(bad)) << bad;
  // "x@[]" passes because a literal may hold no dtext at all, while "<a@b>" fails because the
  // checks take ids without their brackets.
  for (const char* ok : {"a@b", "123.456@host.example", "x@[1.2.3.4]", "x@[]"}) EXPECT_TRUE(isBareMsgId(ok)) << ok;
  for (const char* bad : {"", "ab", "@b", "a@", "a@b@c", "a b@c", "<a@b>", "a@b> <c@d", "a@[x\\y]", "a@[x y]",
                          "a@b\r\nBcc: x@y", "a..b@c", "\"q\"@c"})
    EXPECT_FALSE(isBareMsgId(bad)) << bad;
  // "a@" plus MaxMsgIdLen - 4 bytes makes MaxMsgIdLen - 2 bytes, the longest allowed, so the
  // brackets bring it to exactly MaxMsgIdLen; one byte more is refused.
  EXPECT_TRUE(isBareMsgId("a@" + std::string(MaxMsgIdLen - 4, 'h')));
  EXPECT_FALSE(isBareMsgId("a@" + std::string(MaxMsgIdLen - 3, 'h')));
}

TEST(MessageId, HostIsTheDomainOrTheFtnHostName) {
  base::Addr aka{2, 280, 1, 5};
  EXPECT_EQ(msgIdHost("bbs.example.org", aka), "bbs.example.org");
  // Each of these fails isDotAtom (empty, a blank, a double dot, control bytes or non-ASCII
  // bytes), so the FTN host name of 2:280/1.5 with the default domain is used.
  for (const char* unusable : {"", "bad host", "a..b", "x\r\ny", "b\xC3\xA4r.de"})
    EXPECT_EQ(msgIdHost(unusable, aka), "p5.f1.n280.z2.fidonet.org") << unusable;
}

TEST(MessageId, FtnMsgIdValues) {
  struct Case {
    const char* value;
    bool ok;
    base::Addr addr;
    std::uint32_t serial;
  } cases[] = {
      {"2:280/1 1a2b3c4d", true, {2, 280, 1, 0}, 0x1a2b3c4d},
      {"  2:280/1.5@fidonet   ABCDEF  ", true, {2, 280, 1, 5}, 0xabcdef},
      {"0:0/0 abc", true, {0, 0, 0, 0}, 0xabc},
      {"65535:65535/65535.65535 ffffffff", true, {65535, 65535, 65535, 65535}, 0xffffffff},
      {"65536:1/1 1", false, {}, 0},
      {"2:280/1 123456789", false, {}, 0},  // more than eight digits
      {"2:280/1 12g4", false, {}, 0},
      {"2:280/1", false, {}, 0},
      {"2:280/1 1234 extra", false, {}, 0},
      {"280/1 1234", false, {}, 0},
      {"2:280/1.x 1234", false, {}, 0},
      {"2:280/1x 1234", false, {}, 0},
      {"0:0/0 <abc@example.org>", false, {}, 0},
      {"", false, {}, 0},
  };
  // For entries with ok false, the test only checks that parsing fails; address and serial are
  // compared only for accepted values.
  for (const auto& c : cases) {
    auto r = parseFtnMsgRef(c.value);
    ASSERT_EQ(r.has_value(), c.ok) << c.value;
    if (!r) continue;
    EXPECT_EQ(r->Addr, c.addr) << c.value;
    EXPECT_EQ(r->Serial, c.serial) << c.value;
  }
}

TEST(MessageId, MessageIdOfFtnAndLocalMessages) {
  EXPECT_EQ(MakeMessageID("2:280/1.5@fidonet 1A2B3C", 42, 7, 1796893507, "bbs.example.org"),
            "<001a2b3c.2-280-1-5@bbs.example.org>");
  // A MSGID that is not an FTN one (as the toss writes for Internet mail)
  // and no MSGID at all both give the local form.
  for (const char* msgid : {"", "0:0/0 abc@example.org", "garbage"})
    EXPECT_EQ(MakeMessageID(msgid, 42, 7, 1796893507, "h.example"), "<42.7.1796893507@h.example>") << msgid;

  // Same input, same id; different messages, different ids.
  std::set<std::string> ids;
  // The 27 combinations of number, area and time must give 27 different local ids, and making the
  // same id twice must give the same string.
  for (std::int64_t num : {1, 2, 12})
    for (std::uint16_t area : {1, 2, 21})
      for (std::uint32_t created : {0u, 1u, 1796893507u}) {
        std::string id = MakeMessageID("", num, area, created, "h.example");
        EXPECT_EQ(id, MakeMessageID("", num, area, created, "h.example"));
        EXPECT_TRUE(ids.insert(id).second) << id;
      }
  // FTN ids must differ from the local ones and from each other: "2:28/01 1" and "2:280/1 1" give
  // 2-28-1-0 and 2-280-1-0, which the dashes keep apart.
  for (const char* msgid : {"2:280/1 1", "2:280/1 2", "2:280/1.1 1", "1:280/1 1", "2:28/01 1", "2:280/11 1"})
    EXPECT_TRUE(ids.insert(MakeMessageID(msgid, 1, 1, 0, "h.example")).second) << msgid;
  // Every id made above must pass isBareMsgId once its brackets are removed.
  for (const auto& id : ids) EXPECT_TRUE(isBareMsgId(id.substr(1, id.size() - 2))) << id;
}

TEST(MessageId, ReplyNamesItsParent) {
  struct Case {
    const char* reply;
    const char* want;  // null: no parent
  } cases[] = {
      {"0:0/0 <abc.123@mail.example.org>", "<abc.123@mail.example.org>"},
      {"0:0/0 abc.123@mail.example.org", "<abc.123@mail.example.org>"},
      {"  0:0/0   abc@[10.0.0.1] ", "<abc@[10.0.0.1]>"},
      {"abc@mail.example.org", "<abc@mail.example.org>"},
      {"<<abc@mail.example.org>>", "<abc@mail.example.org>"},
      {"2:280/1.5 1a2b3c4d", "<1a2b3c4d.2-280-1-5@bbs.example.org>"},
      {"2:280/1 ABC", "<00000abc.2-280-1-0@bbs.example.org>"},
      {"", nullptr},
      {"0:0/0", nullptr},
      {"0:0/0 no-at-sign", nullptr},
      {"0:0/0 a@b> <c@d", nullptr},           // a References text of several ids
      {"0:0/0 a b@c", nullptr},
      {"0:0/0 a@b\r\nBcc: x@example.org", nullptr},
      {"John Doe <john@example.org>", nullptr},  // a Reply-To address
  };
  for (const auto& c : cases) {
    auto r = replyMessageID(c.reply, "bbs.example.org");
    if (!c.want) {
      // The streamed message is evaluated only when the expectation fails, so *r is read only when
      // r holds a value.
      EXPECT_FALSE(r) << c.reply << " gave " << *r;
      continue;
    }
    ASSERT_TRUE(r) << c.reply;
    EXPECT_EQ(*r, c.want) << c.reply;
  }
  // A reply to a message of this BBS names the id that message went out with.
  EXPECT_EQ(replyMessageID("2:280/1@fidonet 00ff", "h.example"), MakeMessageID("2:280/1 ff", 9, 9, 9, "h.example"));
}

}  // namespace
}  // namespace quorvin::mime
