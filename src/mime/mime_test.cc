/*
 * Tests for parseMIME and the naming, transfer-decoding, charset and line-end helpers behind it.
 * Whole messages are built as strings: Multipart wraps parts, made with PartOf or B64Part, after
 * the fixed kHead fields and a boundary. TextOf cuts the text out of parseMIME's output. Each test
 * then checks the kept text, the list of files (name, type, bytes) and the count of damaged parts.
 * Constructing the fixture strings needs no call order or shared state beyond these constants.
 */
#include "mime/mime.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "mime/charset.h"

namespace quorvin::mime {
namespace {

// Built with an explicit length because it holds 0 bytes. Its first eight bytes are the ones
// sniffAttachName compares to pick "attach.png".
const std::string kPNG("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
// Built from a C string, so it ends at its first 0 byte. Only its leading "GIF" matters to the
// sniffing, and its size is over the two bytes below which nothing is sniffed.
const std::string kGIF = "GIF89a\x01\x00\x01\x00";
// Also ends at its first 0 byte. The three leading bytes are the ones sniffAttachName compares to
// pick "attach.jpg".
const std::string kJPEG = "\xFF\xD8\xFF\xE0\x00\x10JFIF";

// Header fields with no Content-Type and no closing empty line. Tests append both. Expected
// outputs begin with it too, since parseMIME keeps the header block as written.
const std::string kHead =
    "From: Ann <ann@example.org>\r\n"
    "To: john@example.org\r\n"
    "Subject: test\r\n"
    "MIME-Version: 1.0\r\n";

// A multipart message with the given parts (each: its header lines, an empty
// line, its body).
std::string Multipart(const std::string& type, const std::vector<std::string>& parts, const std::string& b = "XyZ") {
  // The preamble line before the first delimiter is skipped by the reader and never reaches the
  // text.
  std::string m = kHead + "Content-Type: " + type + "; boundary=\"" + b + "\"\r\n\r\nThis is a MIME message.\r\n";
  // The CR LF after each part belongs to the next delimiter, so a part's body ends without it: a
  // body "x" comes back as "x".
  for (const auto& p : parts) m += "--" + b + "\r\n" + p + "\r\n";
  m += "--" + b + "--\r\n";
  return m;
}

// headers must end with their own CR LF; the one added here is the empty line. With headers "" the
// part starts with the empty line and has no Content-Type, so it counts as plain text.
std::string PartOf(const std::string& headers, const std::string& body) { return headers + "\r\n" + body; }

// extra lands between the Content-Type and encoding lines, so it must end with CR LF as well.
std::string B64Part(const std::string& type, const std::string& data, const std::string& extra = "") {
  return PartOf("Content-Type: " + type + "\r\n" + extra + "Content-Transfer-Encoding: base64\r\n",
                base::EncodeBase64Lines(data));
}

// The text after the header block of parseMIME's output.
std::string TextOf(const ParsedMIME& r) {
  // parseMIME joins header block and text with CR LF CR LF, and the header block has no empty
  // line, so the first match is the split point. The placeholder turns a missing split into a
  // readable failure.
  std::size_t i = r.out.find("\r\n\r\n");
  return i == std::string::npos ? "<no header end>" : r.out.substr(i + 4);
}

TEST(ParseMIME, NonMultipartMessagesPassUnchanged) {
  for (const std::string& raw : std::vector<std::string>{
           kHead + "\r\nPlain body\r\n",                                        // no Content-Type
           kHead + "Content-Type: text/plain; charset=us-ascii\r\n\r\nHello\n",  // single text part
           kHead + "Content-Type: text/html\r\n\r\n<p>x</p>\r\n",
           kHead + "Content-Type: text/plain; charset\r\n\r\nbad params\r\n",
           kHead + "Content-Type: /x\r\n\r\nbad type\r\n",
           kHead + "Content-Type: message/rfc822\r\n\r\nnot a file\r\n",
           "No header line\r\n\r\nbody\r\n",  // unreadable header
           " leading blank: x\r\n\r\n",
           "",
       }) {
    ParsedMIME r = parseMIME(raw);
    // Byte for byte, bare LF line ends included: the unchanged path returns raw, not its CR LF
    // normalisation.
    EXPECT_EQ(r.out, raw);
    EXPECT_TRUE(r.files.empty());
  }
}

// The parsed message has one file, with this name, type and bytes.
void ExpectOneFile(const ParsedMIME& r, std::string_view name, std::string_view type, std::string_view data) {
  // An ASSERT in a void helper leaves only the helper, so the caller's later checks still run
  // after a failure here.
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].Name, name);
  EXPECT_EQ(r.files[0].Type, type);
  EXPECT_EQ(r.files[0].Data, data);
}

TEST(ParseMIME, AlternativeTakesThePlainPart) {
  std::string raw = Multipart("multipart/alternative", {
                                                           PartOf("Content-Type: text/plain\r\n", "plain text"),
                                                           PartOf("Content-Type: text/html\r\n", "<b>html</b>"),
                                                       });
  ParsedMIME r = parseMIME(raw);
  EXPECT_TRUE(r.files.empty());
  // The output is the header lines as written, the empty line, then the plain part. The preamble,
  // the html part and the last CR LF before the closing delimiter are gone.
  EXPECT_EQ(r.out, kHead + "Content-Type: multipart/alternative; boundary=\"XyZ\"\r\n\r\nplain text");
}

TEST(ParseMIME, HtmlOnlyGivesTheDecodedSource) {
  std::string raw = Multipart("multipart/alternative",
                              {PartOf("Content-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n",
                                      "<p>caf=C3=A9</p>")});
  // No plain part, so the html part's decoded bytes are the text. The quoted-printable decoding
  // gives UTF-8 bytes; no charset conversion is made.
  EXPECT_EQ(TextOf(parseMIME(raw)), "<p>caf\xC3\xA9</p>");
}

TEST(ParseMIME, MixedFirstPlainWinsAndImagesAreFiles) {
  // The empty text/plain part leaves plain empty, so the next non-empty one is taken. The untyped
  // part counts as plain, and the third part is ignored because plain is already set.
  std::string raw = Multipart("multipart/mixed", {
                                                     PartOf("Content-Type: text/plain\r\n", ""),  // empty: not taken
                                                     PartOf("", "first plain"),  // untyped counts as plain
                                                     PartOf("Content-Type: text/plain\r\n", "second plain"),
                                                     B64Part("image/png", kPNG),
                                                 });
  ParsedMIME r = parseMIME(raw);
  EXPECT_EQ(TextOf(r), "first plain");
  // Unnamed image/png is a file by its type. defaultAttachName gives "attach.png", which is
  // generic, and sniffing the bytes agrees.
  ExpectOneFile(r, "attach.png", "image/png", kPNG);
}

TEST(ParseMIME, NestedAlternativeAndPdf) {
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n";
  std::string inner = "--inner\r\nContent-Type: text/plain\r\n\r\nthe text\r\n"
                      "--inner\r\nContent-Type: text/html\r\n\r\n<p>the text</p>\r\n--inner--\r\n";
  std::string raw = Multipart(
      "multipart/mixed",
      {
          PartOf("Content-Type: multipart/alternative; boundary=inner\r\n", inner),
          B64Part("application/pdf; name=\"report.pdf\"", pdf, "Content-Disposition: attachment; filename=report.pdf\r\n"),
      });
  // walk recurses with boundary "inner". That level keeps "the text", and the outer level, having
  // no plain part of its own, joins its texts, which here are just that one.
  ParsedMIME r = parseMIME(raw);
  EXPECT_EQ(TextOf(r), "the text");
  // Named by the disposition filename; Type is the media type without its parameters.
  ExpectOneFile(r, "report.pdf", "application/pdf", pdf);
}

TEST(ParseMIME, TextsOfALevelWithoutPlainAreJoined) {
  std::string inner = "--in\r\nContent-Type: text/plain\r\n\r\ninner plain\r\n--in--\r\n";
  std::string raw = Multipart("multipart/mixed", {
                                                     PartOf("Content-Type: text/html\r\n", "<p>one</p>"),
                                                     PartOf("Content-Type: multipart/related; boundary=in\r\n", inner),
                                                     PartOf("Content-Type: text/enriched\r\n", "two"),
                                                     PartOf("Content-Type: message/rfc822\r\n", "dropped"),
                                                 });
  // Joined in part order with CR LF: html, the nested level's text, text/enriched. message/rfc822
  // is neither a text nor a file type and is dropped.
  EXPECT_EQ(TextOf(parseMIME(raw)), "<p>one</p>\r\ninner plain\r\ntwo");
}

TEST(ParseMIME, FilesInOrderDepthFirst) {
  // The nested gif part's own CR LF plus the one added here make the line end before "--in--".
  std::string inner = "--in\r\n" + B64Part("image/gif", kGIF, "Content-Disposition: inline; filename=b.gif\r\n") +
                      "\r\n--in--\r\n";
  std::string raw = Multipart(
      "multipart/mixed", {
                             PartOf("Content-Type: text/plain\r\nContent-Disposition: attachment; filename=notes.txt\r\n",
                                    "named text is a file"),
                             PartOf("Content-Type: multipart/related; boundary=\"in\"\r\n", inner),
                             B64Part("application/vnd.ms-excel", "xls"),
                             B64Part("image/svg+xml", "<svg/>"),
                             B64Part("audio/mpeg", "ID3"),
                         });
  // The named text/plain part is a file because it has a file name, so no text part is left and
  // the text is empty.
  ParsedMIME r = parseMIME(raw);
  EXPECT_EQ(TextOf(r), "");
  std::vector<std::string> names;
  for (const auto& f : r.files) names.push_back(f.Name);
  // "vnd.ms-excel" holds characters other than letters and digits, so it gives attach.bin.
  // "svg+xml" is cut at '+' to attach.svg. "ID3" matches no sniffed image, so attach.mpeg stays.
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "b.gif", "attach.bin", "attach.svg", "attach.mpeg"}));
  EXPECT_EQ(r.files[0].Data, "named text is a file");
  EXPECT_EQ(r.files[0].Type, "text/plain");
}

TEST(ParseMIME, PartNamesAreCleanedAndSniffed) {
  struct Case {
    std::string headers;  // Content-Type and the rest
    std::string data;
    // An empty name means no file is expected. With filename " " on text/plain the trimmed name is
    // empty, so the part is plain text and the earlier "body" part keeps the text.
    std::string name;
  } cases[] = {
      {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"../../x/y.exe\"\r\n", "MZ",
       "y.exe"},
      {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"C:\\temp\\y.exe\"\r\n", "MZ",
       "y.exe"},
      {"Content-Type: application/octet-stream; name=\"\\\\srv\\share\\z.doc\"\r\n", "doc", "z.doc"},
      {"Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"..\"\r\n", kGIF, "attach.gif"},
      {"Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"///\"\r\n", "text", "attach.bin"},
      {"Content-Type: image/jpeg\r\nContent-Disposition: attachment; filename=\"  \"\r\n", kJPEG, "attach.jpg"},
      {"Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\" \"\r\n", "blank name", ""},  // text
      {"Content-Type: application/octet-stream\r\n", kPNG, "attach.png"},
      {"Content-Type: image/jpeg\r\n", kPNG, "attach.png"},
      {"Content-Type: image/jpeg\r\n", kGIF, "attach.gif"},
      {"Content-Type: image/jpeg\r\n", "not really", "attach.jpg"},
      {"Content-Type: application/octet-stream; name=ATT00001.dat\r\n", kGIF, "attach.gif"},
      {"Content-Type: application/octet-stream; name=holiday.dat\r\n", kJPEG, "attach.jpg"},
      {"Content-Type: image/png; name=photo.jpeg\r\n", kPNG, "photo.jpeg"},
      {"Content-Type: application/pdf\r\n", "%PDF", "attach.pdf"},
      {"Content-Type: application/x-zip-compressed\r\n", "PK", "attach.bin"},
      // The disposition name wins over the type's name.
      {"Content-Type: application/pdf; name=type.pdf\r\nContent-Disposition: attachment; filename=disp.pdf\r\n", "%PDF",
       "disp.pdf"},
      // RFC 2231 names.
      {"Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n filename*=utf-8''%E2%82%AC.pdf\r\n", "%PDF",
       "\xE2\x82\xAC.pdf"},
      // Names come out as UTF-8 whatever charset they were written in.
      {"Content-Type: text/plain\r\nContent-Disposition: attachment; filename*=iso-8859-1''na%EFve.txt\r\n", "x",
       "na\xC3\xAFve.txt"},
      {"Content-Type: text/plain\r\nContent-Disposition: attachment;\r\n filename*0*=koi8-r''%F0%D2%C9; filename*1=.txt\r\n",
       "x", "\xD0\x9F\xD1\x80\xD0\xB8.txt"},
      {"Content-Type: application/pdf; name*=windows-1252''%80.pdf\r\n", "%PDF", "\xE2\x82\xAC.pdf"},
      {"Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"=?UTF-8?B?w6QudHh0?=\"\r\n", "x",
       "\xC3\xA4.txt"},
      {"Content-Type: application/pdf; name=\"=?iso-8859-1?Q?caf=E9_menu?= =?iso-8859-1?Q?.pdf?=\"\r\n", "%PDF",
       "caf\xC3\xA9 menu.pdf"},
      // A character split between two encoded words.
      {"Content-Type: application/pdf; name=\"=?UTF-8?Q?=C3?= =?UTF-8?Q?=A4.pdf?=\"\r\n", "%PDF", "\xC3\xA4.pdf"},
      // Decoded before cleaning: an encoded path keeps only its last element.
      {"Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"=?UTF-8?Q?..=2F..=2Fetc=2Fx?=\"\r\n", "x",
       "x"},
      // Unknown charsets and bytes that are not valid in theirs stay as they came.
      {"Content-Type: text/plain\r\nContent-Disposition: attachment; filename*=x-unknown''a%FFb.txt\r\n", "x",
       "a\xFF" "b.txt"},
      {"Content-Type: text/plain\r\nContent-Disposition: attachment; filename*=utf-8''a%FFb.txt\r\n", "x",
       "a\xFF" "b.txt"},
      {"Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"=?x-none?Q?a?=.txt\"\r\n", "x",
       "=?x-none?Q?a?=.txt"},
      // Control characters, a 0 byte included, become '_'.
      {"Content-Type: text/plain\r\nContent-Disposition: attachment; filename*=utf-8''a%00b%0A.txt\r\n", "x",
       "a_b_.txt"},
  };
  for (const auto& c : cases) {
    // Each case follows a plain "body" part. Filename "///" loses its trailing slashes and
    // pathBase gives "/". That name is non-empty, so the part is a file, which safeAttachName
    // turns into attach.bin. "text" matches no sniffed image, so attach.bin stays.
    std::string raw = Multipart("multipart/mixed", {PartOf("Content-Type: text/plain\r\n", "body"),
                                        PartOf(c.headers + "Content-Transfer-Encoding: base64\r\n", base::EncodeBase64Lines(c.data))});
    ParsedMIME r = parseMIME(raw);
    if (c.name.empty()) {
      EXPECT_TRUE(r.files.empty()) << c.headers;
      continue;
    }
    ASSERT_EQ(r.files.size(), 1u) << c.headers;
    // Cleaning and sniffing combine: filename ".." survives pathBase, safeAttachName maps it to
    // attach.bin, which is generic, and kGIF's bytes then give attach.gif.
    EXPECT_EQ(r.files[0].Name, c.name) << c.headers;
    EXPECT_EQ(r.files[0].Data, c.data) << c.headers;
    // A file part never disturbs the text chosen from the plain part before it.
    EXPECT_EQ(TextOf(r), "body");
  }
}

TEST(ParseMIME, TransferEncodings) {
  // Explicit length, because the data holds a 0 byte.
  std::string data("binary\x00\xFF data", 13);
  std::string b64 = base::EncodeBase64Lines(data);
  std::string unpadded = base::EncodeBase64(data);
  while (unpadded.back() == '=') unpadded.pop_back();
  struct Case {
    std::string enc, body, want;
  } cases[] = {
      {"base64", b64, data},
      {" BASE64 ", b64, data},
      {"base64", unpadded, data},
      {"base64", "YmluYXJ5!AP8gZGF0YQ==", "YmluYXJ5!AP8gZGF0YQ=="},  // stray character: kept undecoded
      {"7bit", b64, b64},
      {"x-uuencode", "begin 644 x", "begin 644 x"},
  };
  for (const auto& c : cases) {
    // No space after the colon, so the encoding name is read with its own blanks: " BASE64 " is
    // trimmed and lower-cased. An unnamed octet-stream part is always a file, so every case gives
    // exactly one.
    std::string raw = Multipart("multipart/mixed",
                                {PartOf("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding:" + c.enc + "\r\n",
                                        c.body)});
    ParsedMIME r = parseMIME(raw);
    ASSERT_EQ(r.files.size(), 1u) << c.enc;
    EXPECT_EQ(r.files[0].Data, c.want) << c.enc;
  }
}

// Without a boundary parameter walk gets an empty boundary and returns the whole body, delimiters
// included, as text.
TEST(ParseMIME, MultipartWithoutBoundaryIsAllText) {
  std::string raw = kHead + "Content-Type: multipart/mixed\r\n\r\n--x\r\n\r\npart\r\n--x--\r\n";
  ParsedMIME r = parseMIME(raw);
  EXPECT_TRUE(r.files.empty());
  EXPECT_EQ(TextOf(r), "--x\r\n\r\npart\r\n--x--\r\n");
}

TEST(ParseMIME, LineEndsOfTheTextBecomeCRLF) {
  std::string raw = Multipart("multipart/mixed", {PartOf("Content-Type: text/plain\r\n", "a\r\nb")});
  // The text goes through ToCRLF with any line ends accepted. Here it is already CR LF and comes
  // back as it was.
  EXPECT_EQ(TextOf(parseMIME(raw)), "a\r\nb");
  // A base64 text part may carry any line ends.
  raw = Multipart("multipart/mixed", {B64Part("text/plain", "a\nb\rc\r\nd")});
  // The base64 body decodes to LF, CR and CR LF ends, and ToCRLF turns each into CR LF.
  EXPECT_EQ(TextOf(parseMIME(raw)), "a\r\nb\r\nc\r\nd");
  // A message written with bare LF line ends.
  std::string lf = "Subject: x\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nline1\nline2\n--b--\n";
  // ReadMessage reads a CR LF copy, but the header block is cut from raw by splitLF (LF ends) and
  // only then converted to CR LF.
  ParsedMIME r = parseMIME(lf);
  EXPECT_EQ(r.out, "Subject: x\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\nline1\r\nline2");
}

TEST(ParseMIME, BrokenStructureKeepsWhatWasRead) {
  std::string raw = kHead +
                    "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                    "--b\r\nContent-Type: text/plain\r\n\r\ntext\r\n"
                    "--b\r\nContent-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                    base::EncodeBase64Lines(kGIF) + "--b\r\nbroken part header\r\n\r\nkept\r\n--b--\r\n";
  // The part whose header line has no colon is damaged. Its raw body "kept" becomes a file named
  // from an empty type: no '/' gives attach.bin, and the bytes show no image.
  ParsedMIME r = parseMIME(raw);
  EXPECT_EQ(TextOf(r), "text");
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(r.files[0].Data, kGIF);
  EXPECT_EQ(r.files[1].Name, "attach.bin");  // a header without a colon: the body as it stands
  EXPECT_EQ(r.files[1].Data, "kept");
  EXPECT_EQ(r.damagedParts, 1);

  // A message cut off inside its last part keeps that part's data.
  std::string cut = kHead + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\ncut off here";
  // The reader reports the missing closing delimiter as an error, but parseMIME does not surface
  // it and keeps the part's data.
  EXPECT_EQ(TextOf(parseMIME(cut)), "cut off here");
}

// A raw control character in one part's header makes that header
// unreadable: the part is passed over (its body kept as attach.bin as it
// stands) and every later part is still read, nested ones included.
TEST(ParseMIME, PartWithAnUnreadableHeaderIsPassedOver) {
  for (char c : {'\x01', '\x1B', '\x7F'}) {
    // Labels a failure with the code of the control byte tried.
    SCOPED_TRACE(static_cast<int>(c));
    // inner is one whole part passed as a string. Its first nested part carries the control byte,
    // so it is damaged and its body "also kept" becomes attach.bin. Its text/plain part gives text
    // that loses to the outer plain part.
    std::string inner = "Content-Type: multipart/alternative; boundary=in\r\n\r\n--in\r\nX-Bad: " +
                        std::string(1, c) + "\r\n\r\nalso kept\r\n--in\r\nContent-Type: text/plain\r\n\r\n"
                        "inner text\r\n--in--";
    // The control byte sits in the pdf part's quoted filename, so that part's header is
    // unreadable. The empty text/plain part with a fine header is neither text nor a file.
    ParsedMIME r = parseMIME(Multipart(
        "multipart/mixed",
        {PartOf("Content-Type: text/plain\r\n", "the text"),
         B64Part("application/pdf", "%PDF broken", "Content-Disposition: attachment; filename=\"a" +
                                                      std::string(1, c) + ".pdf\"\r\n"),
         PartOf("Content-Type: text/plain\r\nX-Note: fine\r\n", ""),
         B64Part("image/gif", kGIF, "Content-Disposition: attachment; filename=\"later.gif\"\r\n"), inner,
         B64Part("application/zip", "PK", "Content-Disposition: attachment; filename=\"last.zip\"\r\n")}));
    EXPECT_EQ(TextOf(r), "the text");
    // Four files in message order: the damaged pdf part, later.gif, the damaged nested body and
    // last.zip.
    ASSERT_EQ(r.files.size(), 4u);
    EXPECT_EQ(r.files[0].Name, "attach.bin");
    EXPECT_EQ(r.files[0].Type, "");
    // A damaged part's body is taken raw and its type left empty, since its
    // Content-Transfer-Encoding line is not read.
    EXPECT_EQ(r.files[0].Data, base::EncodeBase64Lines("%PDF broken"));  // undecoded: its encoding is not known
    EXPECT_EQ(r.files[1].Name, "later.gif");
    EXPECT_EQ(r.files[1].Data, kGIF);
    EXPECT_EQ(r.files[2].Name, "attach.bin");
    EXPECT_EQ(r.files[2].Data, "also kept");
    EXPECT_EQ(r.files[3].Name, "last.zip");
    // One damaged part from each level: the nested count is added into the outer one.
    EXPECT_EQ(r.damagedParts, 2);
  }
}

TEST(ParseMIME, SinglePartAttachment) {
  std::string raw = kHead +
                    "Content-Type: image/gif; name=\"pic.gif\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n" +
                    base::EncodeBase64Lines(kGIF);
  // Not multipart: the name "pic.gif" comes from the Content-Type name parameter through
  // partFileName, which makes the part a file.
  ParsedMIME r = parseMIME(raw);
  // A single binary part keeps only the header block and the empty line; its body leaves as the
  // file.
  EXPECT_EQ(r.out, kHead + "Content-Type: image/gif; name=\"pic.gif\"\r\nContent-Transfer-Encoding: base64\r\n\r\n");
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].Name, "pic.gif");
  EXPECT_EQ(r.files[0].Data, kGIF);

  // Quoted-printable that does not decode stays as it was.
  std::string qp = kHead + "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nab\x01";
  // The control byte makes quoted-printable decoding fail, so decodeTransfer returns the body
  // unchanged.
  r = parseMIME(qp);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].Data, "ab\x01");
  EXPECT_EQ(r.files[0].Name, "attach.bin");
}

TEST(ParseMIME, DeepNestingIsCut) {
  // Each level holds a text part and the next level; far down a file.
  std::string body = "--L60\r\n" + B64Part("image/gif", kGIF) + "\r\n--L60--\r\n";
  // Level k has boundary Lk and holds a part that is a multipart with boundary L(k+1). walk at
  // depth d reads level Ld, so level L50 is read at depth 50, its nested part is skipped, and the
  // gif in L60 is never reached.
  for (int level = 59; level >= 0; --level) {
    std::string b = "L" + std::to_string(level);
    std::string next = "L" + std::to_string(level + 1);
    body = "--" + b + "\r\nContent-Type: multipart/mixed; boundary=" + next + "\r\n\r\n" + body + "\r\n--" + b + "--\r\n";
  }
  std::string raw = kHead + "Content-Type: multipart/mixed; boundary=L0\r\n\r\n" + body;
  ParsedMIME r = parseMIME(raw);
  EXPECT_TRUE(r.files.empty());

  // Ten levels are walked.
  std::string shallow = "--L10\r\n" + B64Part("image/gif", kGIF) + "\r\n--L10--\r\n";
  for (int level = 9; level >= 0; --level) {
    std::string b = "L" + std::to_string(level);
    std::string next = "L" + std::to_string(level + 1);
    shallow = "--" + b + "\r\nContent-Type: multipart/mixed; boundary=" + next + "\r\n\r\n" + shallow + "\r\n--" + b + "--\r\n";
  }
  r = parseMIME(kHead + "Content-Type: multipart/mixed; boundary=L0\r\n\r\n" + shallow);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].Data, kGIF);
}

TEST(Naming, AttachPartAndNames) {
  EXPECT_TRUE(isBinaryAttachPart("text/plain", "notes.txt"));
  // A name of blanks only is trimmed to nothing and counts as no name, so text/plain stays text.
  EXPECT_FALSE(isBinaryAttachPart("text/plain", "  "));
  // Type strings are trimmed and lower-cased first. message/rfc822 and text/enriched are in none
  // of the file type groups.
  for (const char* t : {"", " TEXT/HTML ", "multipart/mixed", "message/rfc822", "text/enriched"})
    EXPECT_FALSE(isBinaryAttachPart(t, "")) << t;
  for (const char* t : {"image/png", "AUDIO/x", "video/mp4", "application/pdf", "model/gltf"})
    EXPECT_TRUE(isBinaryAttachPart(t, "")) << t;

  // "C:" loses its drive, leaving "/" and so attach.bin. "//host/share" has no slash after the
  // share name, so all of it is volume. "dir/C: D:x.txt" keeps "C: D:x.txt", and the loop drops
  // both drives. The 10-byte case maps 0, DEL, CR and LF to '_'.
  struct Safe {
    std::string in, want;
  } safe[] = {{"a.txt", "a.txt"},           {"dir/sub/a.txt", "a.txt"},  {"dir\\a.txt", "a.txt"},
              {"dir/", "dir"},              {"C:", "attach.bin"},        {"C:a.txt", "a.txt"},
              {"//host/share", "attach.bin"}, {"//host/share/f.txt", "f.txt"}, {"..", "attach.bin"},
              {".", "attach.bin"},          {"", "attach.bin"},          {"a/ ", "attach.bin"},
              {"  spaced name.txt ", "spaced name.txt"}, {"dir/C: D:x.txt", "x.txt"},
              {std::string("a\0b\x7F\r\n.txt", 10), "a_b___.txt"}};
  for (const auto& c : safe) EXPECT_EQ(safeAttachName(c.in), c.want) << c.in;

  // The extension is the last '.' at or after the last path separator. "attempts" is eight
  // characters starting with "att", so generic; "attempted" has nine. "at" is under three
  // characters. In "dir.d/att01" the dot lies before the separator, so there is no extension and
  // the whole string must start with "att".
  struct Generic {
    std::string in;
    bool want;
  } generic[] = {{"", true},           {"attach.pdf", true},   {"x.BIN", true},      {"photo.dat", true},
                 {"t.tmp", true},      {"ATT00001.txt", true}, {"attach", true},    {"att.txt", true},
                 {"attachment.doc", false}, {"at.txt", false}, {"report.pdf", false}, {"dir.d/att01", false},
                 {"attempts.txt", true}, {"attempted.txt", false}};
  for (const auto& c : generic) EXPECT_EQ(genericAttachName(c.in), c.want) << c.in;

  // Lower-cased first, then jpeg is written jpg.
  EXPECT_EQ(defaultAttachName("IMAGE/JPEG", ""), "attach.jpg");
  EXPECT_EQ(defaultAttachName("application/octet-stream", ""), "attach.bin");
  EXPECT_EQ(defaultAttachName("image/svg+xml", ""), "attach.svg");
  EXPECT_EQ(defaultAttachName("application/vnd.ms-excel", ""), "attach.bin");
  EXPECT_EQ(defaultAttachName("application", ""), "attach.bin");
  EXPECT_EQ(defaultAttachName("application/", ""), "attach.bin");
  // A file name wins over the type and is only cleaned.
  EXPECT_EQ(defaultAttachName("image/png", "x/pic.gif"), "pic.gif");

  // Sniffing its own result again gives the same name.
  for (const std::string& data : std::vector<std::string>{kPNG, kGIF, kJPEG, "xy", "plain"})
    for (const char* fn : {"", "att0001.dat", "holiday.dat", "photo.jpeg"}) {
      // For example kPNG with "holiday.dat": the name is generic, so it becomes attach.png. Fed
      // back in, "attach.png" is generic again and sniffs the same.
      std::string once = sniffAttachName("application/octet-stream", fn, data);
      EXPECT_EQ(sniffAttachName("application/octet-stream", once, data), once) << fn;
    }
  // Data of two bytes or fewer returns the default name before the GIF and JPEG checks.
  EXPECT_EQ(sniffAttachName("application/octet-stream", "", "GI"), "attach.bin");  // too short to sniff

  // A disposition with no usable filename falls back to the name parameter. "filename" without a
  // value makes the disposition unreadable, and "" is skipped as empty.
  EXPECT_EQ(partFileName("attachment; filename=a.txt", {{"name", "b.txt"}}), "a.txt");
  EXPECT_EQ(partFileName("attachment; filename=\"\"", {{"name", "b.txt"}}), "b.txt");
  EXPECT_EQ(partFileName("attachment; filename", {{"name", "b.txt"}}), "b.txt");
  EXPECT_EQ(partFileName("", {}), "");
}

TEST(Charset, ConversionAndEncodedWords) {
  EXPECT_EQ(toUTF8("ISO-8859-1", "na\xEFve"), "na\xC3\xAFve");
  // The charset name is accepted with blanks around it and a "*en" language suffix after it.
  EXPECT_EQ(toUTF8(" utf-8*en ", "\xC3\xA4"), "\xC3\xA4");
  EXPECT_EQ(toUTF8("us-ascii", "plain"), "plain");
  EXPECT_EQ(toUTF8("iso-2022-jp", "\x1B$B$\"\x1B(B"), "\xE3\x81\x82");
  // Bytes the charset lacks, unknown names, and names that iconv would read
  // as options or paths (they never reach it).
  struct Bad {
    const char *charset, *bytes;
  } bad[] = {{"us-ascii", "\xE9"}, {"utf-8", "\xC3"},           {"no-such-charset", "x"},
             {"", "x"},           {"utf-8//TRANSLIT", "x"}, {"../../tmp/x", "x"}};
  // Each gives an empty result rather than partly converted text.
  for (const auto& c : bad) EXPECT_FALSE(toUTF8(c.charset, c.bytes)) << c.charset;

  // Encoded words are decoded in place, plain text is kept, blanks between two encoded words are
  // dropped, '_' in the Q form is a space, and any malformed word stays literally.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"=?utf-8?b?w6QudHh0?=", "\xC3\xA4.txt"},
      {"=?UTF-8?B?w6Q?=", "\xC3\xA4"},
      {"a =?iso-8859-1?q?=E9?= b", "a \xC3\xA9 b"},
      {"=?iso-8859-1?Q?a?=  \t=?utf-8?Q?b?=", "ab"},  // white space between words goes
      {"=?iso-8859-1?Q?a_b?=", "a b"},
      {"=?utf-8?Q?bad=ZZ?=", "=?utf-8?Q?bad=ZZ?="},
      {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
      {"=?utf-8?B?not base64?=", "=?utf-8?B?not base64?="},
      {"=??B?YQ==?=", "=??B?YQ==?="},
      {"=?utf-8?B?YQ==", "=?utf-8?B?YQ=="},
      {"x=?", "x=?"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeEncodedWords(c.in), c.want) << c.in;
}

TEST(LineEnds, SplitAndNormalize) {
  // The empty line is dropped; hdr keeps no line end after its last line.
  HeadersBody hb = splitHeadersBody("A: 1\r\nB: 2\r\n\r\nbody");
  EXPECT_EQ(hb.hdr, "A: 1\nB: 2");
  EXPECT_EQ(hb.body, "body");
  // A lone CR is a line end too. Without an empty line everything is hdr, with its final LF, and
  // body is empty.
  hb = splitHeadersBody("A: 1\rB: 2\r\n");
  EXPECT_EQ(hb.hdr, "A: 1\nB: 2\n");
  EXPECT_EQ(hb.body, "");
  // Two CRs in a row make the empty line; each CR or CR LF in the body becomes LF.
  hb = splitHeadersBody("A: 1\r\rbody\r\nend\r");
  EXPECT_EQ(hb.hdr, "A: 1");
  EXPECT_EQ(hb.body, "body\nend\n");
  // The first LF only starts hdr. The second finds hdr ending in LF, so that LF is removed and hdr
  // is left empty.
  hb = splitHeadersBody("\n\nbody");
  EXPECT_EQ(hb.hdr, "");
  EXPECT_EQ(hb.body, "body");

  // Only space, tab, CR and LF are removed; a vertical tab stays.
  EXPECT_EQ(stripWS(" a\tb\r\nc\vd "), "abc\vd");
}

}  // namespace
}  // namespace quorvin::mime
