/*
 * Feeds raw messages to ReadMail and the header readers and checks the results. A table of cases
 * compares the shown text and the files' names and types, in the order ReadMail collects them.
 * Separate tests check that files of the alternative not shown are kept, that header fields are
 * unfolded, decoded and capped, that a part whose header holds a raw control byte is passed over,
 * and that nesting depth is bounded.
 */
#include "mime/readable.h"

#include <gtest/gtest.h>

namespace quorvin::mime {
namespace {

// One expected file; type is empty for the body of a part with an unreadable header, since its
// file is made with no media type.
struct Want {
  std::string name, type;
};

// text is the expected m.text: parts joined by an empty line, LF line ends, no trailing white
// space; files are listed in the order the walk meets them.
struct Case {
  const char* what;
  std::string raw;
  std::string text;
  std::vector<Want> files;
};

// Wraps parts in a top-level multipart/mixed header whose boundary is XX, so each part string
// opens with "--XX".
std::string Mixed(std::string_view parts) {
  return "From: a@example.org\r\nTo: b@example.org\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n" +
         std::string(parts);
}

// In the control-byte case, the first part's header holds 0x01, so its body "text" becomes
// attach.bin and no text remains. The missing closing delimiter lets z.zip run to the end of the
// body.
TEST(ReadMail, TextAndFilesAsAReaderShowsThem) {
  const Case cases[] = {
      {"alternative: the plain part, decoded",
       "Content-Type: multipart/alternative; boundary=b1\r\n\r\n--b1\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "wie geht=E2=80=99s? Caf=C3=A9=\r\n um 19:00.\r\n--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
       "<p>HTML</p>\r\n--b1--\r\n",
       "wie geht\u2019s? Caf\u00e9 um 19:00.",
       {}},
      {"alternative with HTML first and plain last",
       "Content-Type: multipart/alternative; boundary=b1\r\n\r\n--b1\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n"
       "--b1\r\nContent-Type: text/plain\r\n\r\nplain\r\n--b1--\r\n",
       "plain",
       {}},
      {"single base64 part in Windows-1252",
       "Content-Type: text/plain; charset=windows-1252\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "k1F1b3RlZJQggCA1DQo=\r\n",
       "\u201cQuoted\u201d \u20ac 5",
       {}},
      {"no MIME at all: the body, control bytes removed",
       "Subject: plain\r\n\r\nline one\r\n\x01INTL fake kludge\r\nline\x1b[1m three\r\n\r\n\r\n",
       "line one\nINTL fake kludge\nline[1m three",
       {}},
      {"mixed: a second inline text follows the first after an empty line",
       Mixed("--XX\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nHello\r\n"
             "--XX\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n"
             "--XX\r\nContent-Type: text/plain\r\nContent-Disposition: inline\r\n\r\n-- \r\nList footer\r\n"
             "--XX--\r\n"),
       "Hello\n\n-- \nList footer",
       {{"r.pdf", "application/pdf"}}},
      {"related: the root's text, the image a file",
       "Content-Type: multipart/related; boundary=r\r\n\r\n--r\r\nContent-Type: text/plain\r\n\r\nroot\r\n"
       "--r\r\nContent-Type: image/png\r\nContent-ID: <i1>\r\n\r\n\x89PNG\r\n\x1a\n12345678\r\n--r--\r\n",
       "root",
       {{"attach.png", "image/png"}}},
      {"an mbox From line before the header",
       "From bob@example.org Mon Dec 14 09:05:00 2026\r\nSubject: hi\r\nContent-Type: text/plain\r\n\r\nbody\r\n",
       "body",
       {}},
      {"an empty part and a repeated delimiter do not end the walk",
       Mixed("--XX\r\n--XX\r\nContent-Type: text/plain\r\n\r\ntext\r\n--XX\r\n--XX\r\n"
             "Content-Type: image/gif; name=\"a.gif\"\r\nContent-Transfer-Encoding: base64\r\n\r\nR0lGODlh\r\n"
             "--XX--\r\n"),
       "text",
       {{"a.gif", "image/gif"}}},
      {"a control byte in a part header (that part kept as a file), stray lines, no closing delimiter",
       Mixed("--XX\r\nContent-Type: text/plain\r\nX-Junk: a\x01" "b\r\n\r\ntext\r\n--XX\r\n"
             "Content-Type: application/zip; name=\"z.zip\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
             "UEsDBA==\r\n"),
       "",
       {{"attach.bin", ""}, {"z.zip", "application/zip"}}},
      {"a forwarded message is a file named after its subject; a calendar a file too",
       Mixed("--XX\r\nContent-Type: text/plain\r\n\r\nsee below\r\n--XX\r\nContent-Type: message/rfc822\r\n\r\n"
             "Subject: =?utf-8?q?Re:_Gr=C3=BC=C3=9Fe/Hallo?=\r\nFrom: x@y\r\n\r\ninner text\r\n"
             "--XX\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\nBEGIN:VCALENDAR\r\n--XX--\r\n"),
       "see below",
       {{"Re_ Gr\u00fc\u00dfe_Hallo.eml", "message/rfc822"}, {"attach.ics", "text/calendar"}}},
      {"a text part with a file name or an attachment disposition is a file",
       Mixed("--XX\r\nContent-Type: text/plain\r\n\r\nbody\r\n--XX\r\n"
             "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"notes.txt\"\r\n\r\nn\r\n"
             "--XX\r\nContent-Type: text/plain\r\nContent-Disposition: attachment\r\n\r\nm\r\n--XX--\r\n"),
       "body",
       {{"notes.txt", "text/plain"}, {"attach.txt", "text/plain"}}},
      {"undeclared 8-bit text: Windows-1252 when it is not UTF-8",
       "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\nGr\xfc\xdf" "e\r\n",
       "Gr\u00fc\u00df" "e",
       {}},
      {"quoted-printable that is not well-formed stays as written",
       "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n100=% sure =3D yes=\r\n",
       "100=% sure = yes",
       {}},
      {"a multipart without boundary is read as text",
       "Content-Type: multipart/mixed\r\n\r\njust text\r\n",
       "just text",
       {}},
  };
  // ASSERT_EQ returns from the test function, so a file count that does not match ends the loop
  // and later cases are not checked; it also keeps the index below in range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReadableMail m = ReadMail(c.raw);
    EXPECT_EQ(m.text, c.text);
    ASSERT_EQ(m.files.size(), c.files.size());
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(m.files[i].Name, c.files[i].name);
      EXPECT_EQ(m.files[i].Type, c.files[i].type);
    }
  }
}

// The alternative shows its plain first child, but Multipart moves the files of every child, so
// the JPEG inside the nested related part still arrives.
TEST(ReadMail, FilesOfTheHiddenAlternativeAreKept) {
  // Apple Mail: the plain alternative is shown; the image belongs to the
  // HTML alternative and must not be lost with it.
  std::string raw =
      "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\nsee photo\r\n"
      "--a\r\nContent-Type: multipart/related; boundary=r\r\n\r\n--r\r\nContent-Type: text/html\r\n\r\n"
      "<p>see <img src=cid:p1></p>\r\n--r\r\nContent-Type: image/jpeg; name=\"photo.jpg\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n/9j/4AAQ\r\n--r--\r\n\r\n--a--\r\n";
  ReadableMail m = ReadMail(raw);
  EXPECT_EQ(m.text, "see photo");
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].Name, "photo.jpg");
  // Eight base64 characters, "/9j/4AAQ", decode to these six bytes, so the transfer encoding was
  // undone.
  EXPECT_EQ(m.files[0].Data, std::string("\xff\xd8\xff\xe0\x00\x10", 6));
}

// To and Subject are folded. Unfolding keeps the leading blank of the continuation line, which is
// why 729 shows a single space before the address.
TEST(ReadMail, HeaderFieldsUnfoldedAndDecoded) {
  std::string raw =
      "From: =?utf-8?q?Zo=C3=AB_M=C3=BCller?= <zoe@example.net>\r\n"
      "To: =?UTF-8?Q?Jane_Doe?=\r\n <jd@example.org>\r\n"
      "Subject: =?utf-8?b?R3LDvMOfZSBhdXMgWsO8cmljaCDigJM=?= Treffen\r\n =?utf-8?q?am_Freitag?=\r\n"
      "X-Latin: Gr\xfc\xdf" "e\r\n\r\nbody\r\n";
  EXPECT_EQ(DecodedHeaderValue("From:", raw), "Zo\u00eb M\u00fcller <zoe@example.net>");
  // Neither the case of the name nor the colon matters: the field is matched with EqualFold after
  // any trailing ':' is removed.
  EXPECT_EQ(DecodedHeaderValue("to", raw), "Jane Doe <jd@example.org>");
  EXPECT_EQ(DecodedHeaderValue("Subject", raw), "Gr\u00fc\u00df" "e aus Z\u00fcrich \u2013 Treffen am Freitag");
  // The raw bytes 0xFC 0xDF are not UTF-8, so they are read as Windows-1252.
  EXPECT_EQ(DecodedHeaderValue("X-Latin", raw), "Gr\u00fc\u00df" "e");
  EXPECT_EQ(DecodedHeaderValue("Cc", raw), "");
  // By these expectations, ToNameOf yields the display name when mailAddress is false and the
  // address's local part when it is true.
  EXPECT_EQ(ExtractToNameDecoded(raw, false, "To:"), "Jane Doe");
  EXPECT_EQ(ExtractToNameDecoded(raw, true, "To:"), "jd");
  EXPECT_EQ(UnfoldedHeaderValue("To:", raw), "=?UTF-8?Q?Jane_Doe?= <jd@example.org>");
  // A value past the cap is cut, not held whole.
  std::string huge = "Subject: " + std::string(200000, 'x') + "\r\n\r\n";
  std::size_t pos = 0;
  Header h = ReadHeaderLenient(huge, pos);
  EXPECT_EQ(h.Get("Subject").size(), 64u * 1024);
  EXPECT_EQ(pos, huge.size());
}

// A raw control character in a part's header (0x01, ESC, DEL, in a name or
// a value) makes that part's header unreadable: the part is passed over,
// its body kept as a file as it stands, and the parts after it are read.
// A part without a header whose text holds such characters is text.
TEST(ReadMail, PartWithAnUnreadableHeaderIsPassedOver) {
  // The control byte sits at the end of a value, inside a field name, or as the entire value. In
  // each case the first line still reads as a field once control bytes are dropped, so the part
  // counts as damaged.
  for (std::string bad : {"Content-Type: application/pdf\x01", "Content-\x1BType: image/png", "X-Junk: \x7F"}) {
    SCOPED_TRACE(bad);
    ReadableMail m = ReadMail(Mixed(
        "--XX\r\nContent-Type: text/plain\r\n\r\nthe text\r\n"
        "--XX\r\n" + bad + "\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERiBicm9rZW4=\r\n"
        "--XX\r\nContent-Type: text/plain\r\n\r\nlater text\r\n"
        "--XX\r\nContent-Type: image/gif\r\nContent-Disposition: attachment; filename=later.gif\r\n\r\nGIF89a\r\n"
        "--XX\r\n\x1B[1mbold\x1B[0m art\r\n--XX--\r\n"));
    // The last part starts with ESC but its first line, "[1mbold[0m art" after cleaning, is no
    // field. It therefore has no header, is read as plain text, and TidyText removes the ESC
    // bytes.
    EXPECT_EQ(m.text, "the text\n\nlater text\n\n[1mbold[0m art");
    ASSERT_EQ(m.files.size(), 2u);
    EXPECT_EQ(m.files[0].Name, "attach.bin");
    // The damaged part's encoding field is not trusted, so its body stays undecoded base64.
    EXPECT_EQ(m.files[0].Data, "JVBERiBicm9rZW4=");
    EXPECT_EQ(m.files[1].Name, "later.gif");
    EXPECT_EQ(m.damagedParts, 1);
  }
}

// Each level opens the next boundary with no closing delimiters, so each part runs to the end. The
// text sits 201 levels down, and Entity returns at any depth above 50.
TEST(ReadMail, DeepNestingIsBounded) {
  std::string raw = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  for (int i = 0; i < 200; ++i)
    raw += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) +
           "\r\n\r\n";
  raw += "--b200\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
  ReadableMail m = ReadMail(raw);
  EXPECT_EQ(m.text, "");  // below the depth that is walked
  EXPECT_TRUE(m.files.empty());
}

}  // namespace
}  // namespace quorvin::mime
