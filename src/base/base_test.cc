#include <gtest/gtest.h>

#include <cstring>

#include "base/codec.h"
#include "base/cp437.h"
#include "base/crc.h"
#include "base/result.h"
#include "base/text.h"

namespace quorvin::base {
namespace {

TEST(Codec, PStringCutsLengthToField) {
  std::string f = "\xC8" "ABCDE";  // length 200 in a 5-character field
  EXPECT_EQ(String(f), "ABCDE");
  EXPECT_EQ(String(std::string("\x04" "AB\0\0", 5)), "AB");
  EXPECT_EQ(String(std::string("\x03" "A\0B", 4)), std::string("A\0B", 3));
  std::string zero(36, 'x');
  zero[0] = 0;
  EXPECT_EQ(String(zero), "");
  EXPECT_EQ(String(""), "");
}

TEST(Codec, ShortRecordsReadAsZero) {
  std::string rec = "\x01";
  Buf b = NewBuf(rec);
  EXPECT_EQ(b.U16(), 0);
  EXPECT_EQ(b.I, 1u);
  EXPECT_EQ(b.U8(), 0);
  EXPECT_EQ(b.remain(), 0u);

  std::string ten = "\x05" "HELLOxxxx";  // record ends 10 bytes after position
  Buf p = NewBuf(ten);
  EXPECT_EQ(p.PString(60), "HELLO");
  EXPECT_EQ(p.I, 10u);

  std::string three = "\x01\x02\x03";
  Buf f = NewBuf(three);
  auto fl = f.Flags();
  EXPECT_EQ(fl[0], 1);
  EXPECT_EQ(fl[2], 3);
  EXPECT_EQ(fl[3], 0);
}

TEST(Codec, IntegersLittleEndian) {
  Writer w;
  w.U8(0x7F);
  w.U16(0xBEEF);
  w.U32(0xDEADBEEF);
  w.I32(-2);
  Buf b = NewBuf(w.B);
  EXPECT_EQ(b.U8(), 0x7F);
  EXPECT_EQ(b.U16(), 0xBEEF);
  EXPECT_EQ(b.U32(), 0xDEADBEEFu);
  EXPECT_EQ(b.I32(), -2);
  Buf s = NewBuf(w.B);
  s.Skip(1);
  EXPECT_EQ(s.I16(), static_cast<std::int16_t>(0xBEEF));
}

TEST(Codec, PutStringAndPad) {
  Writer w;
  w.PString(35, "Jörg Müller");
  ASSERT_EQ(w.B.size(), 36u);
  const unsigned char want[] = {11, 0x4A, 0x94, 0x72, 0x67, 0x20, 0x4D, 0x81, 0x6C, 0x6C, 0x65, 0x72};
  EXPECT_EQ(std::memcmp(w.B.data(), want, sizeof want), 0);
  EXPECT_EQ(w.B.substr(12), std::string(24, '\0'));

  char f3[4] = {9, 9, 9, 9};
  PutString(f3, 4, "ABCDE");
  EXPECT_EQ(std::string(f3, 4), "\x03" "ABC");
  char f1[1] = {9};
  PutString(f1, 1, "ABCDE");
  EXPECT_EQ(f1[0], 0);

  Writer pad;
  pad.put(std::string(178, 'a'));
  pad.Pad(194);
  EXPECT_EQ(pad.B.size(), 194u);
  EXPECT_EQ(pad.B.substr(178), std::string(16, '\0'));
  Writer big;
  big.put(std::string(200, 'a'));
  big.Pad(194);
  EXPECT_EQ(big.B.size(), 200u);
}

TEST(CodePage, BothWays) {
  EXPECT_EQ(FromCP437("\x82"), "é");
  EXPECT_EQ(ToCP437("é"), "\x82");
  EXPECT_EQ(ToCP437("€"), "?");
  EXPECT_EQ(ToCP437("\u00A0"), "\xFF");
  EXPECT_EQ(FromCP437("\xE1\xE6\xFE\xFF"), "ß\u00B5\u25A0\u00A0");
  EXPECT_EQ(FromCP437(std::string("\x01\x00", 2)), std::string("\x01\x00", 2));  // controls stay
  EXPECT_EQ(ToCP437("a\xFF" "b"), "a?b");                                        // malformed UTF-8
  for (int b = 0; b < 256; ++b) {
    std::string one(1, static_cast<char>(b));
    EXPECT_EQ(ToCP437(FromCP437(one)), one) << b;
  }
}

TEST(Text, Helpers) {
  EXPECT_EQ(UpCase("straße"), "STRAßE");
  EXPECT_EQ(UpCase("émile"), "éMILE");
  EXPECT_EQ(UpCase("a€b"), "A?B");
  EXPECT_EQ(UpCase(""), "");
  EXPECT_EQ(NoDoubleSpace("  John \t  Smith\r\n"), " John Smith ");
  EXPECT_EQ(NoDoubleSpace("a\u00A0\u2003b"), "a b");
  EXPECT_EQ(Trim(" \t x y \u00A0\r\n"), "x y");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(ForceBack(""), "");
  EXPECT_EQ(ForceBack("C:/BBS/MSGBASE"), "C:\\BBS\\MSGBASE\\");
  EXPECT_EQ(ForceBack("C:\\BBS\\"), "C:\\BBS\\");
  EXPECT_EQ(Quote("a\"b\n\x01"), "\"a\\\"b\\n\\x01\"");
  EXPECT_EQ(Quote("ü"), "\"ü\"");
}

TEST(Text, AtoiClamp) {
  struct Case {
    const char* in;
    std::int32_t want;
  } cases[] = {{"12", 12},       {" 7 ", 7},        {"-3", -3},          {"+4", 4},
               {"x", 0},         {"", 0},           {"1x", 0},           {"99999999999", 2147483647},
               {"-99999999999", -2147483648LL},     {"123456789012345678901234567890", 2147483647}};
  for (const auto& c : cases) EXPECT_EQ(AtoiClamp(c.in), c.want) << c.in;
}

TEST(Crc, KnownValues) {
  EXPECT_EQ(CRC32("123456789", 0xFFFFFFFFu), 0x340BC6D9u);
  EXPECT_EQ(RA("", true), -1);
  EXPECT_EQ(Jam(""), -1);
  EXPECT_EQ(static_cast<std::uint32_t>(Jam("SysOp")), 0x754FADB6u);
  EXPECT_EQ(RA("SysOp", true), -2112131322);
  EXPECT_EQ(static_cast<std::uint32_t>(RA("SysOp", true)), 0x821B6F06u);
  EXPECT_EQ(static_cast<std::uint32_t>(RA("SysOp", false)), CRC32("SysOp", 0xFFFFFFFFu));
  EXPECT_EQ(static_cast<std::uint32_t>(Jam("Ärger")), 0x1D243C51u);
  EXPECT_EQ(static_cast<std::uint32_t>(RA("ärger", true)), CRC32("\x84RGER", 0xFFFFFFFFu));
  EXPECT_EQ(Jam("a€"), Jam("a?"));
}

TEST(ResultType, CarriesValueOrError) {
  Result<int> ok = 3;
  EXPECT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  Result<int> bad = Fail("boom");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "boom");
  Error inner = Error::Timeout("i/o timeout");
  Error outer = Error::Wrap("connect x:25: ", inner);
  EXPECT_EQ(outer.text(), "connect x:25: i/o timeout");
  EXPECT_TRUE(outer.is_timeout());
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "i/o timeout");
}

}  // namespace
}  // namespace quorvin::base
