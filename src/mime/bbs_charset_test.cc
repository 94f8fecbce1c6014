/*
 * Checks the gateway's text conversions from both sides: UTF-8 into the BBS sets, lenient decoding
 * of labelled and unlabelled mail text, CHRS names, RFC 2047 header encoding and folding, and the
 * body encodings of outgoing mail. Where an exact string would be brittle, a round trip is checked
 * instead: headers are encoded and decoded back through decodeEncodedWords, and quoted-printable
 * bodies are decoded back. That way a change on either side shows up. The table-driven tests name
 * each row with SCOPED_TRACE, so a failure points at its input.
 */
#include "mime/bbs_charset.h"

#include <gtest/gtest.h>

#include "mime/charset.h"
#include "mime/header_out.h"
#include "mime/outgoing.h"
#include "mime/transfer.h"

namespace quorvin::mime {
namespace {

TEST(BbsCharset, ToBbsTextTransliteratesWhatTheSetLacks) {
  // Adjacent literals such as "\xa2" "dz" end a hex escape early. Written as one literal, the
  // escape would swallow the hex letter 'd' after it.
  struct Case {
    BbsCharset set;
    std::string utf8, want;
  } cases[] = {
      // ë and ü are in code page 437 (0x89, 0x81); ’ – € … are not.
      {BbsCharset::CP437, "Zo\u00eb M\u00fcller\u2019s \u2013 \u20ac5 \u2026", "Zo\x89 M\x81ller's - EUR5 ..."},
      {BbsCharset::CP437, "\u00cbl \u0142\u00f3d\u017a", "El l\xa2" "dz"},
      {BbsCharset::CP437, "\u65e5\u672c", "??"},
      {BbsCharset::Latin1, "Zo\u00eb \u2019\u20ac \u00c5", "Zo\xeb 'EUR \xc5"},
      {BbsCharset::UTF8, "Zo\u00eb \u2019 \u65e5", "Zo\u00eb \u2019 \u65e5"},
      {BbsCharset::UTF8, "bad \xff byte", "bad \ufffd byte"},
      {BbsCharset::CP437, "plain ASCII\r\n", "plain ASCII\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(ToBbsText(c.set, c.utf8), c.want);
  }
  // ToAsciiText drops the diaeresis, so ü becomes u. '?' appears only where no transliteration
  // exists.
  EXPECT_EQ(ToAsciiText("J\u00fcrgen M\u00fcller"), "Jurgen Muller");
}

// Valid labels convert, and bytes invalid in their set become U+FFFD. An iso-8859-1 label falls
// back to Windows-1252 only when bytes 0x80 to 0x9F appear; the second iso-8859-1 row has none. An
// empty or unknown label tries UTF-8 first and Windows-1252 after.
TEST(BbsCharset, DecodeCharsetReadsMailAsReadersDo) {
  struct Case {
    std::string label, bytes, want;
  } cases[] = {
      {"utf-8", "Caf\xc3\xa9", "Caf\u00e9"},
      {"UTF-8", "bad \xe9 byte", "bad \ufffd byte"},
      {"windows-1252", "\x93quoted\x94 \x80", "\u201cquoted\u201d \u20ac"},
      // Labelled Latin-1, written by a program that used Windows-1252.
      {"iso-8859-1", "it\x92s \xe9t\xe9", "it\u2019s \u00e9t\u00e9"},
      {"iso-8859-1", "\xe9t\xe9", "\u00e9t\u00e9"},
      // No label: UTF-8 when it is, else Windows-1252.
      {"", "Gr\xc3\xbc\xc3\x9f" "e", "Gr\u00fc\u00df" "e"},
      {"", "Gr\xfc\xdf" "e \x85", "Gr\u00fc\u00df" "e \u2026"},
      {"x-unknown", "Gr\xfc\xdf" "e", "Gr\u00fc\u00df" "e"},
      {"koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4", "\u041f\u0440\u0438\u0432\u0435\u0442"},
      {"iso-2022-jp", "\x1b$BF|K\\\x1b(B", "\u65e5\u672c"},
      // Not a charset name iconv may see.
      {"utf-8//IGNORE", "Caf\xc3\xa9", "Caf\u00e9"},
      {"ibm437", "\x81" "ber", "\u00fc" "ber"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.bytes);
    EXPECT_EQ(DecodeCharset(c.label, c.bytes), c.want);
  }
}

// The CHRS value gives an iconv name whatever its level number, with a leading blank tolerated ("
// CP437 2"). A name outside the FTS list passes on as given (CP866 gives "cp866"). A name iconv
// lacks, or one with characters no charset name holds ("../x"), gives "".
TEST(BbsCharset, ChrsNamesAndSettings) {
  struct Case {
    const char* chrs;
    const char* charset;
  } cases[] = {{" CP437 2", "IBM437"}, {"IBMPC 2", "IBM437"}, {"LATIN-1 2", "ISO-8859-1"}, {"UTF-8 4", "UTF-8"},
               {"CP866 2", "cp866"},   {"NOSUCHSET 2", ""},   {"../x 2", ""}};
  for (const auto& c : cases) EXPECT_EQ(CharsetOfChrs(c.chrs), c.charset) << c.chrs;
  // For each set the names round-trip: the setting name parses back to the set. The CHRS line, cut
  // after its five characters "CHRS:", keeps its leading blank and must give back the iconv name
  // the set converts with.
  for (BbsCharset set : {BbsCharset::CP437, BbsCharset::UTF8, BbsCharset::Latin1}) {
    EXPECT_EQ(ParseBbsCharset(BbsCharsetName(set)), set);
    // The CHRS line the toss writes names the set the scan reads it back in.
    EXPECT_EQ(CharsetOfChrs(ChrsKludge(set).substr(5)), IconvName(set));
  }
  // Aliases match without regard to case; "ebcdic" names no BBS set, so the optional is empty.
  EXPECT_EQ(ParseBbsCharset("IBMPC"), BbsCharset::CP437);
  EXPECT_EQ(ParseBbsCharset("Latin1"), BbsCharset::Latin1);
  EXPECT_FALSE(ParseBbsCharset("ebcdic"));
}

// Every text must decode back exactly after EncodeUnstructured and EncodePhrase. The output must
// be pure ASCII, with each encoded word at most 75 characters. The cases cover long runs that must
// split between characters, ASCII that looks like an encoded word, and the Q specials '_', '=',
// '?' and quotes. They also cover blanks and tabs between two encoded words, which a reader drops.
TEST(HeaderOut, EncodedWordsDecodeToTheTextAndStayShort) {
  for (std::string text : {
           std::string("Gr\u00fc\u00dfe aus Z\u00fcrich \u2013 Treffen am Freitag?"),
           std::string("J\u00fcrgen M\u00fcller"),
           std::string("\u65e5\u672c\u8a9e\u306e\u4ef6\u540d\u3067\u3059 ") + std::string(40, 'x') +
               " \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
               "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
           std::string("ASCII with =?utf-8?q?x?= inside \u00e4"),
           std::string("a_b=c?d \"q\" \u00e4"),
           std::string("\u00e4  \u00f6   x  \u00fc "),
           // A tab among the blanks between two words that need encoding.
           std::string("\u00ce    \t   ID.\u00b7net> x"),
           std::string("\u00ce \t\t \u00e9"),
       }) {
    SCOPED_TRACE(text);
    for (std::string enc : {EncodeUnstructured(text), EncodePhrase(text)}) {
      EXPECT_EQ(decodeEncodedWords(enc), text) << enc;
      for (char c : enc) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
      std::size_t pos = 0;
      // The closing "?=" is searched from pos + 10, past the ten characters of "=?UTF-8?Q?", so
      // the '?' after Q is not taken for the end.
      while ((pos = enc.find("=?", pos)) != std::string::npos) {
        std::size_t end = enc.find("?=", pos + 10);
        ASSERT_NE(end, std::string::npos);
        // end + 2 - pos is the whole word including its "?=".
        EXPECT_LE(end + 2 - pos, 75u);
        pos = end + 2;
      }
    }
  }
  // ASCII stays readable; the ASCII words between encoded ones too.
  EXPECT_EQ(EncodeUnstructured("Plain subject"), "Plain subject");
  // Only the word with é is encoded, its two UTF-8 bytes as =C3=A9; the ASCII words after it stay
  // plain.
  EXPECT_EQ(EncodeUnstructured("Caf\u00e9 am Markt"), "=?UTF-8?Q?Caf=C3=A9?= am Markt");
  // An ASCII phrase with a comma and quotes becomes one quoted string, its inner quotes escaped
  // with backslashes.
  EXPECT_EQ(EncodePhrase("Doe, \"Jane\""), "\"Doe, \\\"Jane\\\"\"");
  // The quotes around the name are dropped before encoding, so the word carries the name alone,
  // its blank written as '_'.
  EXPECT_EQ(EncodeAddressField("\"Zo\u00eb M\u00fcller\" <zoe@example.net>"),
            "=?UTF-8?Q?Zo=C3=AB_M=C3=BCller?= <zoe@example.net>");
  // An ASCII name stays as written, and a value with '@' but no '<' is a bare address left alone.
  EXPECT_EQ(EncodeAddressField("John Smith <js@example.org>"), "John Smith <js@example.org>");
  EXPECT_EQ(EncodeAddressField("js@example.org"), "js@example.org");
}

// The field is split at CR LF. Each line must be at most 78 characters, and each continuation line
// starts with the blank it was folded before. Joined without their CR LF, the lines give back
// "Subject: " and the value, since folding only inserts CR LF before a blank.
TEST(HeaderOut, FoldedFieldsKeepTheirValue) {
  std::string value = EncodeUnstructured(std::string(30, 'w') + " " +
                                         std::string("\u00c4rger \u00fcber die \u00dcbergr\u00f6\u00dfe ") +
                                         "der Dateien im Anhang, die nicht ankamen und so weiter und so fort");
  std::string field = FoldedField("Subject", value);
  ASSERT_TRUE(field.ends_with("\r\n"));
  std::string unfolded;
  std::size_t pos = 0;
  int lines = 0;
  // The ASSERT above guarantees a final CR LF, so find never returns npos inside this loop.
  while (pos < field.size()) {
    std::size_t e = field.find("\r\n", pos);
    EXPECT_LE(e - pos, 78u) << field;
    if (lines++) {
      EXPECT_EQ(field[pos], ' ');
    }
    unfolded += field.substr(pos, e - pos);
    pos = e + 2;
  }
  // More than one line shows the value was actually folded.
  EXPECT_GT(lines, 1);
  EXPECT_EQ(unfolded, "Subject: " + value);
  // A word longer than the line stays whole on a line of its own.
  std::string longWord(120, 'x');
  // The 120-character word cannot fit after "<a@b>", so it moves whole to a continuation line.
  // With no word before it ("To"), there is no blank to fold at and the line stays long.
  EXPECT_EQ(FoldedField("References", "<a@b> " + longWord), "References: <a@b>\r\n " + longWord + "\r\n");
  EXPECT_EQ(FoldedField("To", longWord), "To: " + longWord + "\r\n");
}

// ASCII text gets US-ASCII and 7bit, and UTF-8 text with short lines gets 8bit. The 1200-character
// line forces quoted-printable. Line feeds become CR LF in each.
TEST(Outgoing, TextBodyLabelsAndQuotedPrintable) {
  TextBody ascii = EncodeTextBody("hello\nworld\n");
  EXPECT_EQ(ascii.contentType, "text/plain; charset=US-ASCII");
  EXPECT_EQ(ascii.encoding, "7bit");
  EXPECT_EQ(ascii.body, "hello\r\nworld\r\n");
  TextBody utf = EncodeTextBody("gr\u00fc\u00df\n");
  EXPECT_EQ(utf.contentType, "text/plain; charset=UTF-8");
  EXPECT_EQ(utf.encoding, "8bit");
  std::string longLine = std::string(1200, 'a') + " \u00e4 end  \nsecond = line \t\n";
  TextBody qp = EncodeTextBody(longLine);
  EXPECT_EQ(qp.encoding, "quoted-printable");
  std::size_t pos = 0;
  // Every quoted-printable line, soft breaks included, stays within 76 ASCII characters. The last
  // piece may lack CR LF, so npos stands for the body's end.
  while (pos < qp.body.size()) {
    std::size_t e = qp.body.find("\r\n", pos);
    if (e == std::string::npos) e = qp.body.size();
    EXPECT_LE(e - pos, 76u);
    for (std::size_t i = pos; i < e; ++i) EXPECT_LT(static_cast<unsigned char>(qp.body[i]), 0x80);
    pos = e + 2;
  }
  QPResult back = DecodeQuotedPrintable(qp.body);
  ASSERT_TRUE(back.ok);
  // The blanks and tab before each line end come back as they were, and each line feed comes back
  // as CR LF.
  EXPECT_EQ(back.data, std::string(1200, 'a') + " \u00e4 end  \r\nsecond = line \t\r\n");
}

// Only the part labelled 8bit that holds 8-bit bytes is rewritten: its body becomes
// quoted-printable and its label changes. Headers, preamble, the base64 part and the epilogue must
// stay byte for byte.
TEST(Outgoing, SevenBitReencodesOnlyThe8bitParts) {
  std::string msg =
      "From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
      "preamble\r\n--B\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      "gr\xc3\xbc\xc3\x9f" "e\r\n--B\r\nContent-Type: application/octet-stream\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--B--\r\nepilogue\r\n";
  EXPECT_TRUE(Needs8BitMime(msg));
  std::string seven = ToSevenBit(msg);
  EXPECT_FALSE(Needs8BitMime(seven));
  for (char c : seven) ASSERT_LT(static_cast<unsigned char>(c), 0x80);
  EXPECT_NE(seven.find("Content-Transfer-Encoding: quoted-printable\r\n\r\ngr=C3=BC=C3=9Fe\r\n--B\r\n"),
            std::string::npos)
      << seven;
  // Everything else byte for byte.
  EXPECT_TRUE(seven.starts_with(msg.substr(0, msg.find("Content-Transfer-Encoding: 8bit"))));
  EXPECT_TRUE(seven.ends_with("--B\r\nContent-Type: application/octet-stream\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--B--\r\nepilogue\r\n"));
  // Nothing to do for 7-bit mail or an 8bit label on ASCII text.
  std::string plain = "Subject: x\r\nContent-Transfer-Encoding: 8bit\r\n\r\nascii\r\n";
  // An 8bit label on all-ASCII text needs neither 8BITMIME nor re-encoding, so ToSevenBit returns
  // the message unchanged.
  EXPECT_FALSE(Needs8BitMime(plain));
  EXPECT_EQ(ToSevenBit(plain), plain);
  // An unlabelled message (raw mode) is never announced as 8BITMIME.
  EXPECT_FALSE(Needs8BitMime("Subject: x\r\n\r\n\x81" "ber\r\n"));
}

// The appended text follows a blank line at the end of the text. A US-ASCII 7bit part that gains
// non-ASCII text is relabelled UTF-8 and 8bit. A quoted-printable part stays quoted-printable,
// checked by decoding it.
TEST(Outgoing, AppendToTextGoesIntoTheTextAndKeepsItsLabelsTrue) {
  std::string single = "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=US-ASCII\r\n"
                       "Content-Transfer-Encoding: 7bit\r\n\r\nHello\r\n";
  std::string out = AppendToText(single, "Gr\u00fc\u00dfe vom Sysop\n");
  EXPECT_EQ(out, "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                 "Content-Transfer-Encoding: 8bit\r\n\r\nHello\r\n\r\nGr\u00fc\u00dfe vom Sysop\r\n");
  std::string qp = "Subject: x\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                   "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                   std::string(70, 'a') + "=\r\n" + std::string(70, 'b') + "=C3=A4\r\n";
  std::string withQP = AppendToText(qp, "bye");
  // The body starts four bytes past the first "\r\n\r\n", after the header's blank line.
  QPResult body = DecodeQuotedPrintable(withQP.substr(withQP.find("\r\n\r\n") + 4));
  // The soft break between the a's and b's vanishes on decoding, and "bye", given without a line
  // end, gains CR LF.
  EXPECT_EQ(body.data, std::string(70, 'a') + std::string(70, 'b') + "\u00e4\r\n\r\nbye\r\n");
  // In a multipart message, the first part when it is the text.
  std::string multi = "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
                      "Content-Type: text/plain; charset=US-ASCII\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
                      "text\r\n--B\r\nContent-Type: image/png\r\n\r\nPNG\r\n--B--\r\n";
  // In the multipart message the text goes before the next boundary, and the image part stays
  // untouched.
  EXPECT_EQ(AppendToText(multi, "disclaimer"),
            "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
            "Content-Type: text/plain; charset=US-ASCII\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
            "text\r\n\r\ndisclaimer\r\n--B\r\nContent-Type: image/png\r\n\r\nPNG\r\n--B--\r\n");
}

}  // namespace
}  // namespace quorvin::mime
