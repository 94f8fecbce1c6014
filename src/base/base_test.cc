/*
 * Unit tests for base64, line-end conversion, the record codec, code page 437, the text helpers,
 * the name CRCs and the Result type. Most tests are tables of input and expected output checked in
 * one loop. Each input is streamed into the failure message, so a failing case names itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/base64.h"
#include "base/codec.h"
#include "base/cp437.h"
#include "base/crc.h"
#include "base/result.h"
#include "base/text.h"

namespace quorvin::base {
namespace {

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},    {"foobar", "Zm9vYmFy"}, {std::string("\xFB\xFF\x00", 3), "+/8A"}};
  // The last case covers '+', '/' and a zero byte, kept in the string by building it with an
  // explicit length of 3.
  for (const auto& c : cases) EXPECT_EQ(EncodeBase64(c.in), c.want) << c.in;
}

TEST(Base64, LinesOf76) {
  EXPECT_EQ(EncodeBase64Lines(""), "");
  // 57 bytes are exactly 76 characters, one full line plus CR LF. 58 bytes need 80 characters, so
  // a second line holds the last four.
  std::string b57 = EncodeBase64Lines(std::string(57, 'x'));
  EXPECT_EQ(b57.size(), 78u);
  EXPECT_EQ(b57.substr(76), "\r\n");
  std::string b58 = EncodeBase64Lines(std::string(58, 'x'));
  ASSERT_EQ(b58.size(), 76u + 2 + 4 + 2);
  EXPECT_EQ(b58.substr(76, 2), "\r\n");
  EXPECT_EQ(b58.substr(78), "eA==\r\n");
}

TEST(Base64, DecodeCases) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"Zm9vYmFy", "foobar"},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zg", "f"},                  // unpadded
      {"Zm8", "fo"},                // unpadded
      {"Zm9v\r\nYmFy\r\n", "foobar"},
      {" Zm 9v\tYm\nFy ", "foobar"},  // blanks anywhere
      {"Zg=\r\n=", "f"},            // line end inside the padding
      {"Zh==", "f"},                // leftover bits are ignored
      {"Z", std::nullopt},          // a single character cannot be a byte
      {"Zm9vY", std::nullopt},
      {"Zg=", std::nullopt},        // half the padding
      {"Zm8==", std::nullopt},      // too much padding
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},   // text after the padding
      {"Zm9v!YmFy", std::nullopt},  // stray character
      {"Zm9v\vYmFy", std::nullopt}, // vertical tab is not skipped
      {"Zm9v-_", std::nullopt},     // URL alphabet is not the standard one
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.in), c.want) << c.in;
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  // A fixed seed makes every run use the same bytes. Lengths 0 to 299 cover each remainder modulo
  // three many times.
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 300; ++len) {
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    // Encoded with line breaks and decoded back, so CR LF skipping is exercised at every length.
    auto back = DecodeBase64(EncodeBase64Lines(data));
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(*back, data) << len;
    std::string flat = EncodeBase64(data);
    while (!flat.empty() && flat.back() == '=') flat.pop_back();
    EXPECT_EQ(DecodeBase64(flat), data) << "unpadded " << len;
  }
}

// The "\xFF" case relies on the decode table marking high bytes as outside the alphabet.
TEST(Base64, LenientDecodeSkipsWhatIsNotInTheAlphabet) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Zm9v", "foo"},        {"Zm 9v!\r\n", "foo"}, {"\xFFZm-9v", "foo"},  // strays skipped, high bytes too
      {"Zg==Zg==", "f"},      {"Zm9", "fo"},          {"Z", ""},            // '=' ends it; left-over bits go
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64Lenient(c.in), c.want) << c.in;
}

// The cases fix three modes. kLF turns every LF into CR LF, even after a CR. kBareLF converts only
// an LF with no CR before it. kAny treats CR, LF and CR LF each as one line end, so "\n\r" becomes
// two.
TEST(Text, ToCRLF) {
  struct Case {
    std::string in;
    LineEnds ends;
    std::string want;
  } cases[] = {
      {"a\nb\r\nc\rd\n", LineEnds::kLF, "a\r\nb\r\r\nc\rd\r\n"}, {"", LineEnds::kLF, ""},
      {"a\nb\r\nc\rd\n", LineEnds::kBareLF, "a\r\nb\r\nc\rd\r\n"}, {"\n\n", LineEnds::kBareLF, "\r\n\r\n"},
      {"a\nb\rc\r\nd\r\r\ne\n\r", LineEnds::kAny, "a\r\nb\r\nc\r\nd\r\n\r\ne\r\n\r\n"},
      {"A: 1\nB: 2", LineEnds::kAny, "A: 1\r\nB: 2"}, {"", LineEnds::kAny, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToCRLF(c.in, c.ends), c.want) << c.in;
}

TEST(Codec, PStringCutsLengthToField) {
  // The length byte claims 200 but only five bytes follow, so the text is cut to those. The next
  // cases show trailing NULs dropped but an inner NUL kept.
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
  // On a one-byte record, U16 consumes that byte yet yields 0, and every later read yields 0 with
  // nothing left.
  Buf b = NewBuf(rec);
  EXPECT_EQ(b.U16(), 0);
  EXPECT_EQ(b.I, 1u);
  EXPECT_EQ(b.U8(), 0);
  EXPECT_EQ(b.remain(), 0u);

  std::string ten = "\x05" "HELLOxxxx";  // record ends 10 bytes after position
  Buf p = NewBuf(ten);
  // PString(60) asks for 61 bytes, takes the 10 present and returns the five the length byte
  // names.
  EXPECT_EQ(p.PString(60), "HELLO");
  EXPECT_EQ(p.I, 10u);

  std::string three = "\x01\x02\x03";
  Buf f = NewBuf(three);
  // Flags over three bytes: the missing fourth reads as zero.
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
  // A second reader over the same bytes checks that I16 reinterprets the 16-bit pattern as signed.
  Buf s = NewBuf(w.B);
  s.Skip(1);
  EXPECT_EQ(s.I16(), static_cast<std::int16_t>(0xBEEF));
}

TEST(Codec, PutStringAndPad) {
  Writer w;
  // Eleven characters, each umlaut one code page 437 byte, so the length byte is 11 and the 24
  // bytes after the text are zeros in a 36-byte field.
  w.PString(35, "Jörg Müller");
  ASSERT_EQ(w.B.size(), 36u);
  const unsigned char want[] = {11, 0x4A, 0x94, 0x72, 0x67, 0x20, 0x4D, 0x81, 0x6C, 0x6C, 0x65, 0x72};
  EXPECT_EQ(std::memcmp(w.B.data(), want, sizeof want), 0);
  EXPECT_EQ(w.B.substr(12), std::string(24, '\0'));

  char f3[4] = {9, 9, 9, 9};
  // A 4-byte field holds three characters; a 1-byte field holds only a zero length byte.
  PutString(f3, 4, "ABCDE");
  EXPECT_EQ(std::string(f3, 4), "\x03" "ABC");
  char f1[1] = {9};
  PutString(f1, 1, "ABCDE");
  EXPECT_EQ(f1[0], 0);

  Writer pad;
  // Pad from 178 to 194 adds 16 zeros, while a 200-byte record is left at 200.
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
  struct Case {
    std::string cp437, utf8;
  } from[] = {{"\x82", "é"},
              {"\xE1\xE6\xFE\xFF", "ß\u00B5\u25A0\u00A0"},
              {std::string("\x01\x00", 2), std::string("\x01\x00", 2)}},  // controls stay
    to[] = {{"\x82", "é"}, {"?", "€"}, {"\xFF", "\u00A0"}, {"a?b", "a\xFF" "b"}};  // the last: malformed UTF-8
  for (const auto& c : from) EXPECT_EQ(FromCP437(c.cp437), c.utf8);
  for (const auto& c : to) EXPECT_EQ(ToCP437(c.utf8), c.cp437);
  // Every byte value must survive the trip to UTF-8 and back, control bytes and the upper half
  // alike.
  for (int b = 0; b < 256; ++b) {
    std::string one(1, static_cast<char>(b));
    EXPECT_EQ(ToCP437(FromCP437(one)), one) << b;
  }
}

// The cases expect UpCase to change only ASCII letters and write '?' for characters outside code
// page 437. NoDoubleSpace folds runs of blanks, no-break and em spaces included, into one space.
// ForceBack turns slashes into backslashes and ends the text with one.
TEST(Text, Helpers) {
  struct Case {
    std::string (*fn)(std::string_view);
    std::string in, want;
  } cases[] = {
      {UpCase, "straße", "STRAßE"}, {UpCase, "émile", "éMILE"}, {UpCase, "a€b", "A?B"}, {UpCase, "", ""},
      {NoDoubleSpace, "  John \t  Smith\r\n", " John Smith "}, {NoDoubleSpace, "a\u00A0\u2003b", "a b"},
      {Trim, " \t x y \u00A0\r\n", "x y"}, {Trim, "   ", ""},
      {ForceBack, "", ""}, {ForceBack, "C:/BBS/MSGBASE", "C:\\BBS\\MSGBASE\\"}, {ForceBack, "C:\\BBS\\", "C:\\BBS\\"},
      {Quote, "a\"b\n\x01", "\"a\\\"b\\n\\x01\""}, {Quote, "ü", "\"ü\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
}

// Surrounding blanks and a sign are accepted, trailing junk gives 0, and values beyond 32 bits
// clamp to the int32 limits.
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
  // CRC32 returns the register without a final inversion; callers start it from 0xFFFFFFFF.
  EXPECT_EQ(CRC32("123456789", 0xFFFFFFFFu), 0x340BC6D9u);
  EXPECT_EQ(RA("", true), -1);
  EXPECT_EQ(Jam(""), -1);
  EXPECT_EQ(static_cast<std::uint32_t>(Jam("SysOp")), 0x754FADB6u);
  EXPECT_EQ(RA("SysOp", true), -2112131322);
  EXPECT_EQ(static_cast<std::uint32_t>(RA("SysOp", true)), 0x821B6F06u);
  // Without forced upper case, RA is the plain CRC of the name's code page 437 bytes.
  EXPECT_EQ(static_cast<std::uint32_t>(RA("SysOp", false)), CRC32("SysOp", 0xFFFFFFFFu));
  EXPECT_EQ(static_cast<std::uint32_t>(Jam("Ärger")), 0x1D243C51u);
  // Forced upper case leaves the non-ASCII letter as it is and upper-cases only the ASCII ones.
  EXPECT_EQ(static_cast<std::uint32_t>(RA("ärger", true)), CRC32("\x84RGER", 0xFFFFFFFFu));
  // '€' has no code page 437 byte and becomes '?' before hashing, so the two names give the same
  // value.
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
  // Wrap prefixes the inner text and keeps its timeout flag and the inner error as cause.
  Error outer = Error::Wrap("connect x:25: ", inner);
  EXPECT_EQ(outer.text(), "connect x:25: i/o timeout");
  EXPECT_TRUE(outer.is_timeout());
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "i/o timeout");
}

}  // namespace
}  // namespace quorvin::base
