/*
 * Checks the message helpers against fixed inputs, one test per group. The groups are zero
 * trimming and line splitting, header line capping, field lookup, bare addresses, user names, host
 * addresses, the prepend and disclaimer builders, and the small conversions. Most tests run a
 * table of inputs with their wanted outputs and stream the input on failure, so the failing case
 * is named in the report.
 */
#include "mime/rfc822.h"

#include <gtest/gtest.h>


namespace quorvin::mime {
namespace {

using Lines = std::vector<std::string>;

TEST(Rfc822, NulTrimAndLines) {
  // The string is built with an explicit length so that the zero bytes inside it survive; only the
  // two trailing ones are dropped.
  EXPECT_EQ(nulTrim(std::string("ab\0c\0\0", 6)), std::string("ab\0c", 4));
  EXPECT_EQ(nulTrim(std::string("\0\0", 2)), "");
  // Ten bytes: the two closing zeros go first, and CR LF, lone CR and lone LF each end one line.
  EXPECT_EQ(msgLines(std::string("a\r\nb\rc\nd\0\0", 10)), (Lines{"a", "b", "c", "d"}));
  EXPECT_EQ(msgLines("a\r\n"), (Lines{"a", ""}));
  // A lone CR, then a CR LF pair, then the empty remainder: three empty lines.
  EXPECT_EQ(msgLines("\r\r\n"), (Lines{"", "", ""}));
  EXPECT_EQ(msgLines(""), Lines{""});
}

// Header lines past the cap are cut (their line ends kept, on a character
// boundary in UTF-8); body lines and short header lines are left alone,
// and a message without a long header line is not copied at all.
TEST(Rfc822, CapHeaderLines) {
  const std::string x10(10, 'x');
  struct {
    std::string raw;
    std::optional<std::string> want;
  } cases[] = {
      {"S: 1\r\n\r\n" + std::string(50, 'b'), std::nullopt},
      {"S: " + x10 + "\r\nT: 1\r\n\r\n" + x10 + "\r\n", "S: xxxxx\r\nT: 1\r\n\r\n" + x10 + "\r\n"},
      {"S: " + x10 + "\nT: 1\n\n" + x10, "S: xxxxx\nT: 1\n\n" + x10},
      {"S: " + x10, "S: xxxxx"},                                              // no line end at all
      {"S: 1\r\rS: " + x10 + "\r\n", std::nullopt},                         // lone CRs end the header
      {"S: 1\r" + x10 + "\r\n\r\n", "S: 1\rxxxxxxxx\r\n\r\n"},          // a lone CR ends a line
      {"S: xxxx\xC3\xA9\r\n\r\n", "S: xxxx\r\n\r\n"},  // é at bytes 7 and 8: not half of it
      {"S: xxx\xC3\xA9\xC3\xA9\r\n\r\n", "S: xxx\xC3\xA9\r\n\r\n"},
      {"S: \x80\x80\x80\x80\x80\x80\x80\r\n\r\n", "S: \x80\x80\x80\x80\x80\r\n\r\n"},  // not UTF-8: at the byte
  };
  // Every case uses cap 8. "S: " plus ten x is 13 bytes and is cut to "S: xxxxx". In the
  // two-character case byte 8 is a lead byte, so the cut stays at 8 and the first character is
  // whole. In the run of 0x80 bytes the walk stops after three steps on a continuation byte, so
  // the cut returns to 8 bytes.
  for (const auto& c : cases) EXPECT_EQ(capHeaderLines(c.raw, 8), c.want) << c.raw;
  EXPECT_EQ(capHeaderLines("\xA9\xA9\xA9\r\n\r\n", 1), "\xA9\r\n\r\n");  // a cap inside nothing but continuation bytes
  // A 3 MiB line in the middle of the header is cut to exactly HeaderLineCap bytes. It is all
  // ASCII, so there is no step back. The fields around it and the body stay as they are.
  std::string huge = "From: a\r\nX-Junk: " + std::string(3 << 20, 'j') + "\r\nSubject: s\r\n\r\nbody\r\n";
  auto capped = capHeaderLines(huge);
  ASSERT_TRUE(capped);
  EXPECT_EQ(*capped, "From: a\r\n" + ("X-Junk: " + std::string(3 << 20, 'j')).substr(0, HeaderLineCap) +
                         "\r\nSubject: s\r\n\r\nbody\r\n");
  EXPECT_EQ(nulTrimView(std::string_view("ab\0\0", 4)), "ab");
}

TEST(Rfc822, FieldLookup) {
  // "TO:" comes before "To:", so the upper-case line is found. "To-Name:" does not match "To:".
  // The Subject continuation line is not joined. "Cc:" has an empty value. "X-Body:" stands after
  // the empty line and is not part of the header.
  const std::string msg =
      "From: Ann <ann@example.org>\r\n"
      "TO:   john@example.org  \r\n"
      "To-Name: nobody\r\n"
      "To: second@example.org\r\n"
      "Subject: folded\r\n"
      "  continuation\r\n"
      "Cc:\r\n"
      "\r\n"
      "X-Body: not a header\r\n";
  EXPECT_EQ(GetFieldLine("To:", msg), "TO:   john@example.org  ");
  EXPECT_EQ(headerValue("to:", msg), "john@example.org");
  EXPECT_EQ(headerValue("Subject:", msg), "folded");
  EXPECT_EQ(headerValue("Cc:", msg), "");
  EXPECT_EQ(headerValue("Bcc:", msg), "");
  EXPECT_EQ(headerValue("X-Body:", msg), "");
  EXPECT_EQ(GetFieldLine("To-Name:", msg), "To-Name: nobody");
  // Without a header (first line empty) nothing is found.
  EXPECT_EQ(headerValue("To:", "\r\nTo: x@y\r\n"), "");
  // Bare LF and bare CR line ends, and the closing zeros of a queue body.
  EXPECT_EQ(headerValue("To:", std::string("A: 1\rTo: z@y\n\nbody\0", 19)), "z@y");

  // The name matches in any case and the value is trimmed. A line shorter than the name, or one
  // with a different character at the colon, gives nothing.
  EXPECT_EQ(firstField("To:", "to: x "), std::optional<std::string>("x"));
  EXPECT_EQ(firstField("To:", "To-Name: x"), std::nullopt);
  EXPECT_EQ(firstField("To:", "To"), std::nullopt);
}

TEST(Rfc822, RawEmail) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"john@example.org", "john@example.org"},
      {"  <john@example.org>  ", "john@example.org"},
      {"< john@example.org >", "john@example.org"},
      {"\"John Smith\" <john@example.org>", "john@example.org"},
      {"John <a@b> <c@d>", "a@b> <c@d"},  // first '<' to last '>'
      {"x> y <z", "x> y <z"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetRawEmail(c.in), c.want) << c.in;
}

TEST(Rfc822, ExtractToName) {
  struct Case {
    std::string to;
    bool address;
    std::string want;
  } cases[] = {
      {"jane@example.org", true, "jane"},
      {"\"Jane\" <Jane.Q.Doe@example.org>", true, "Jane Q Doe"},
      {"", true, ""},
      {"nodomain.user", true, "nodomain user"},
      {"john@example.org", false, "john@example.org"},
      {"\"Doe, Jane\" <jane@example.org>", false, "Doe, Jane"},
      {"  \"\" John Smith \"\"  <js@x>", false, "John Smith"},
  };
  for (const auto& c : cases) {
    std::string msg = "From: a@b\r\nTo: " + c.to + "\r\n\r\nbody";
    EXPECT_EQ(ExtractToName(msg, c.address, "To:"), c.want) << c.to;
  }
  // A message without the field gives an empty value, and an empty name from it.
  EXPECT_EQ(ExtractToName("From: a@b\r\n\r\n", true, "To:"), "");
}

TEST(Rfc822, MakeHostEmail) {
  // The fields are given zone, net, node, point, as the expected host name p0.f1.n280.z2 shows.
  base::Addr a{2, 280, 1, 0};
  EXPECT_EQ(MakeHostEmail("bbs.example.org", " John Smith ", a), "john.smith@bbs.example.org");
  EXPECT_EQ(MakeHostEmail("", "John Smith", a), "john.smith@p0.f1.n280.z2.fidonet.org");
  EXPECT_EQ(MakeHostEmail("", "John Smith", base::Addr{1, 2, 3, 4}, "ftn.example"), "john.smith@p4.f3.n2.z1.ftn.example");
  // Two blanks make two dots; blanks are not collapsed.
  EXPECT_EQ(MakeHostEmail("x.org", "John  Smith", a), "john..smith@x.org");
  // A value with '@' is only trimmed, and its upper case stays.
  EXPECT_EQ(MakeHostEmail("x.org", " Mixed.Case@Example.ORG ", a), "Mixed.Case@Example.ORG");
  EXPECT_EQ(MakeHostEmail("x.org", "J\xC3\x96RG M\xC3\x9CLLER", a), "j\xC3\xB6rg.m\xC3\xBCller@x.org");
  // Every letter with a lower-case form, not only Latin-1, Greek and Cyrillic.
  EXPECT_EQ(MakeHostEmail("x.org", "\xC5\x81ukasz \xC3\x84RGER", a), "\xC5\x82ukasz.\xC3\xA4rger@x.org");
  EXPECT_EQ(MakeHostEmail("x.org", "Čapšef Žižek", a), "čapšef.žižek@x.org");
}

TEST(Rfc822, PrependAndDisclaimer) {
  // The closing zero of the body is dropped, and the empty string in the list becomes an empty CR
  // LF line.
  EXPECT_EQ(prependLines(std::string("Body\0", 5), {"Notice", "", "More"}), "Notice\r\n\r\nMore\r\nBody");
  EXPECT_EQ(prependLines("Body", {}), "Body");

  const std::string disc = "Line one\r\nLine two\rEnd\n";
  // The body already ends in LF after the zero is dropped, so only the empty line is added. The
  // disclaimer's lone CR is rewritten to CR LF, and its final LF leaves a last empty line, hence
  // the closing "\r\n\r\n".
  EXPECT_EQ(appendDisclaimer(std::string("Text\r\n\0", 7), disc), "Text\r\n\r\nLine one\r\nLine two\r\nEnd\r\n\r\n");
  EXPECT_EQ(appendDisclaimer("Text", disc), "Text\r\n\r\nLine one\r\nLine two\r\nEnd\r\n\r\n");
  // An empty body gets no line end of its own, and an empty disclaimer is one empty line: two CR
  // LF in all.
  EXPECT_EQ(appendDisclaimer("", ""), "\r\n\r\n");
  EXPECT_EQ(appendDisclaimer("Text\n", ""), "Text\n\r\n\r\n");
}

TEST(Rfc822, SmallHelpers) {
  struct AtoiCase {
    std::string in;
    std::int32_t want;
  } atoi[] = {{" 12 ", 12}, {"+7", 7}, {"-42", -42}, {"12a", 0}, {"", 0}, {"-", 0}, {"1 2", 0},
              {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}};
  for (const auto& c : atoi) EXPECT_EQ(atoiMail(c.in), c.want) << c.in;

  EXPECT_TRUE(hasPrefixFold("content-type: x", "Content-Type:"));
  EXPECT_FALSE(hasPrefixFold("Content", "Content-Type:"));

  EXPECT_EQ(countLines(""), 0);
  EXPECT_EQ(countLines("a"), 1);
  EXPECT_EQ(countLines("a\nb"), 2);
  EXPECT_EQ(countLines("a\nb\n"), 2);
  // A single LF is one line: 1 counted, plus 1, less 1 for the final LF.
  EXPECT_EQ(countLines("\n"), 1);

  EXPECT_EQ(strconvI(0), "0");
  EXPECT_EQ(strconvI(-305), "-305");

  // The CR LF pair gives two blanks.
  EXPECT_EQ(oneLine("Sub\r\nject\rX\nY"), "Sub  ject X Y");
}

}  // namespace
}  // namespace quorvin::mime
