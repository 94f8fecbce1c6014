// Media types, message headers and the multipart reader.
#include <gtest/gtest.h>

#include "mime/media_type.h"
#include "mime/message.h"
#include "mime/multipart.h"
#include "mime/rfc822.h"

namespace quorvin::mime {
namespace {

TEST(MediaType, TypesAndParameters) {
  struct Case {
    std::string in;
    std::string type;
    MediaParams params;
    bool ok;
  } cases[] = {
      {"text/plain", "text/plain", {}, true},
      {"  Text/HTML ; Charset=UTF-8", "text/html", {{"charset", "UTF-8"}}, true},
      {"multipart/mixed; boundary=\"a b:c\"", "multipart/mixed", {{"boundary", "a b:c"}}, true},
      {"attachment; filename=report.pdf", "attachment", {{"filename", "report.pdf"}}, true},
      {"text/plain;", "text/plain", {}, true},  // trailing ';'
      {"text/plain; a=1; ", "text/plain", {{"a", "1"}}, true},
      {"a/b; name=\"\"", "a/b", {{"name", ""}}, true},
      {"a/b; name=\"x\\\"y\"", "a/b", {{"name", "x\"y"}}, true},
      // A backslash before an ordinary character stands for itself.
      {"a/b; filename=\"C:\\temp\\y.exe\"", "a/b", {{"filename", "C:\\temp\\y.exe"}}, true},
      {"a/b; A=1; a=1", "a/b", {{"a", "1"}}, true},  // same name, same value
      // Unreadable type.
      {"", "", {}, false},
      {"/plain", "", {}, false},
      {"text/", "", {}, false},
      {"text/plain garbage", "", {}, false},
      {"text/plain/x", "", {}, false},
      {"text(plain)", "", {}, false},
      // Malformed parameter lists keep the type.
      {"text/plain; charset", "text/plain", {}, false},
      {"text/plain; =x", "text/plain", {}, false},
      {"text/plain; name=\"open", "text/plain", {}, false},
      {"text/plain; a=1 b=2", "text/plain", {}, false},
      {"text/plain; a=1; a=2", "text/plain", {}, false},
      {"text/plain; a=@", "text/plain", {}, false},
  };
  for (const auto& c : cases) {
    MediaType mt = ParseMediaType(c.in);
    EXPECT_EQ(mt.type, c.type) << c.in;
    EXPECT_EQ(mt.params, c.params) << c.in;
    EXPECT_EQ(mt.ok, c.ok) << c.in;
  }
}

TEST(MediaType, ExtendedAndContinuedParameters) {
  struct Case {
    std::string in;
    std::string filename;
  } cases[] = {
      {"attachment; filename*=utf-8''%E2%82%AC%20rates.txt", "\xE2\x82\xAC rates.txt"},
      {"attachment; filename*=UTF-8'en'a%2fb", "a/b"},
      // The extended form wins over the plain one.
      {"attachment; filename=plain.txt; filename*=us-ascii''ext.txt", "ext.txt"},
      // Other charsets keep their bytes.
      {"attachment; filename*=iso-8859-1''caf%E9.txt", "caf\xE9.txt"},
      // Continuations, plain and encoded, in any order.
      {"attachment; filename*1=\"part two\"; filename*0=\"one \"", "one part two"},
      {"attachment; filename*0*=utf-8''%C3%A9t%C3%A9; filename*1*=%20x; filename*2=.txt", "\xC3\xA9t\xC3\xA9 x.txt"},
      // A gap ends the pieces.
      {"attachment; filename*0=a; filename*2=c", "a"},
      // An undecodable single extended value leaves the plain one.
      {"attachment; filename=plain.txt; filename*=''x.txt", "plain.txt"},
      {"attachment; filename=plain.txt; filename*=utf-8''bad%G0", "plain.txt"},
  };
  for (const auto& c : cases) {
    MediaType mt = ParseMediaType(c.in);
    ASSERT_TRUE(mt.ok) << c.in;
    EXPECT_EQ(mt.params["filename"], c.filename) << c.in;
  }
  // The charset of an extended value is kept beside it.
  EXPECT_EQ(ParseMediaType("attachment; filename*=iso-8859-1''caf%E9.txt").charsets["filename"], "iso-8859-1");
  EXPECT_EQ(ParseMediaType("a; filename*0*=koi8-r''%F0; filename*1=x").charsets["filename"], "koi8-r");
  EXPECT_TRUE(ParseMediaType("attachment; filename=\"x.txt\"").charsets.empty());
  MediaType none = ParseMediaType("attachment; filename*1=b");
  EXPECT_TRUE(none.ok);
  EXPECT_FALSE(none.params.contains("filename"));
}

TEST(Header, FoldedFieldsAndLookup) {
  std::string text =
      "Subject: a long\r\n"
      "   subject\t \r\n"
      "\tline\r\n"
      "content-TYPE:text/plain\r\n"
      "X-Empty:\r\n"
      "Received: one\r\n"
      "Received: two\r\n"
      "\r\n"
      "body\r\n";
  auto m = ReadMessage(text);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->header.Get("subject"), "a long subject line");
  EXPECT_EQ(m->header.Get("Content-Type"), "text/plain");
  EXPECT_TRUE(m->header.Has("x-empty"));
  EXPECT_EQ(m->header.Get("X-Empty"), "");
  EXPECT_EQ(m->header.Get("Received"), "one");
  EXPECT_EQ(m->body, "body\r\n");
  m->header.Del("RECEIVED");
  EXPECT_FALSE(m->header.Has("Received"));
}

TEST(Header, BlankLineOfSpacesContinuesTheField) {
  auto m = ReadMessage("A: 1\n \nB: 2\n\nbody");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.Get("A"), "1 ");
  EXPECT_EQ(m->header.Get("B"), "2");
  EXPECT_EQ(m->body, "body");
}

// A field longer than 64 KiB, on one line or folded over many, is cut
// there instead of being held whole.
TEST(Header, LongFieldsAreCut) {
  const std::string one = "Subject: " + std::string(200000, 'x') + "\r\nTo: b\r\n\r\nbody";
  std::string folded = "References:";
  for (int i = 0; i < 20000; ++i) folded += " <" + std::to_string(i) + "@x>\r\n";
  folded += "To: b\r\n\r\nbody";
  for (const auto& text : {one, folded}) {
    auto m = ReadMessage(text);
    ASSERT_TRUE(m);
    const auto& [name, value] = m->header.fields().front();
    EXPECT_EQ(name.size() + 2 + value.size(), HeaderLineCap);  // "name: value", cut at the cap
    EXPECT_EQ(m->header.Get("To"), "b");
    EXPECT_EQ(m->body, "body");
  }
}

TEST(Header, EndsOfText) {
  auto noBody = ReadMessage("Subject: x\r\n");
  ASSERT_TRUE(noBody);
  EXPECT_EQ(noBody->header.Get("Subject"), "x");
  EXPECT_EQ(noBody->body, "");
  EXPECT_FALSE(ReadMessage(""));
  auto emptyHeader = ReadMessage("\r\nbody");
  ASSERT_TRUE(emptyHeader);
  EXPECT_TRUE(emptyHeader->header.empty());
  EXPECT_EQ(emptyHeader->body, "body");
}

TEST(Header, UnreadableHeaders) {
  for (const std::string& text : std::vector<std::string>{
           " Subject: starts with a blank\r\n\r\n",
           "Subject x\r\n\r\n",               // no colon
           ": no name\r\n\r\n",
           "Sub@ject: x\r\n\r\n",             // '@' is not allowed in a name
           std::string("Subject: nul\0byte\r\n\r\n", 21),
           "Subject: bell\a\r\n\r\n",
       })
    EXPECT_FALSE(ReadMessage(text)) << text;
  // A blank before the colon is tolerated, but the field is not found by
  // its plain name.
  auto spaced = ReadMessage("Content-Type : text/html\r\n\r\n");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->header.Get("Content-Type"), "");
  // 8-bit bytes are allowed in values.
  EXPECT_TRUE(ReadMessage("Subject: \xC3\xA9t\xC3\xA9\r\n\r\n"));
}

std::vector<std::string> Bodies(std::string_view body, std::string boundary, std::string* err = nullptr) {
  MultipartReader r(body, std::move(boundary));
  std::vector<std::string> out;
  while (auto p = r.NextPart()) out.push_back(p->Data());
  if (err) *err = r.error();
  return out;
}

TEST(Multipart, PartsPreambleAndEpilogue) {
  std::string body =
      "This is the preamble.\r\n"
      "--b1\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "first\r\n"
      "--b1 \t\r\n"
      "\r\n"
      "second\r\n"
      "--b1--\r\n"
      "epilogue\r\n";
  MultipartReader r(body, "b1");
  auto p1 = r.NextPart();
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(p1->Data(), "first");
  auto p2 = r.NextPart();
  ASSERT_TRUE(p2);
  EXPECT_TRUE(p2->header.empty());
  EXPECT_EQ(p2->Data(), "second");
  EXPECT_FALSE(r.NextPart());
  EXPECT_EQ(r.error(), "");
}

TEST(Multipart, DelimiterRecognition) {
  std::string err;
  // "--b1x" inside a body is data; "--b1-" too; a delimiter directly after
  // the part header gives an empty body.
  EXPECT_EQ(Bodies("--b1\r\n\r\na\r\n--b1x\r\n--b1-y\r\n--b1\r\n\r\n--b1--", "b1", &err),
            (std::vector<std::string>{"a\r\n--b1x\r\n--b1-y", ""}));
  EXPECT_EQ(err, "");
  // A body without the closing delimiter keeps what is there; a last line
  // end that could start a delimiter is not part of it.
  EXPECT_EQ(Bodies("--b1\r\n\r\nunfinished\r\n", "b1", &err), std::vector<std::string>{"unfinished"});
  EXPECT_NE(err, "");
  EXPECT_EQ(Bodies("--b1\r\n\r\nabc\r\n--b", "b1"), std::vector<std::string>{"abc"});
  // Bare LF line ends, seen on the first delimiter.
  EXPECT_EQ(Bodies("--b1\nA: 1\n\none\n--b1\n\ntwo\n--b1--\n", "b1"), (std::vector<std::string>{"one", "two"}));
  // In CR LF mode a bare LF before a delimiter does not end the part.
  EXPECT_EQ(Bodies("--b1\r\n\r\na\n--b1\r\n--b1--", "b1"), std::vector<std::string>{"a\n--b1"});
}

TEST(Multipart, FaultsEndTheWalk) {
  std::string err;
  EXPECT_TRUE(Bodies("--\r\n\r\nx\r\n----\r\n", "", &err).empty());
  EXPECT_NE(err, "");
  EXPECT_TRUE(Bodies("no delimiter at all\r\n", "b1", &err).empty());
  EXPECT_NE(err, "");
  // A stray line after a part's closing line end.
  EXPECT_EQ(Bodies("--b1\r\n\r\na\r\n--b1 x\r\n\r\nb\r\n--b1--", "b1", &err), std::vector<std::string>{"a"});
  EXPECT_NE(err, "");
  // An unreadable part header does not end the walk: the part comes marked
  // damaged, its body after its first empty line (none without one).
  EXPECT_EQ(Bodies("--b1\r\n\r\na\r\n--b1\r\nno colon\r\n\r\nb\r\n--b1\r\nA: \x1B\r\n--b1\r\n\r\nc\r\n--b1--",
                   "b1", &err),
            (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(err, "");
  MultipartReader r("--b1\nX: 1\x7F\n\nbody\n--b1\nY: 2\n\nnext\n--b1--\n", "b1");
  auto bad = r.NextPart();
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->damaged);
  EXPECT_TRUE(bad->header.empty());
  EXPECT_EQ(bad->raw, "body");
  auto good = r.NextPart();
  ASSERT_TRUE(good);
  EXPECT_FALSE(good->damaged);
  EXPECT_EQ(good->header.Get("Y"), "2");
  EXPECT_EQ(good->raw, "next");
  // Without an empty line the body is empty, and lies at the part's end.
  const std::string noEnd = "\n--b\nem";
  MultipartReader r2(noEnd, "b");
  auto none = r2.NextPart();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->damaged);
  EXPECT_EQ(none->raw.data(), noEnd.data() + noEnd.size());
  EXPECT_TRUE(none->raw.empty());
  // A closing delimiter in the preamble ends the body without parts.
  EXPECT_TRUE(Bodies("--b1--\r\n--b1\r\n\r\na\r\n", "b1", &err).empty());
  EXPECT_EQ(err, "");
}

TEST(Multipart, QuotedPrintablePartsComeDecoded) {
  std::string body =
      "--b\r\n"
      "Content-Transfer-Encoding: Quoted-Printable\r\n"
      "\r\n"
      "caf=C3=A9 =\r\nau lait\r\n"
      "--b\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n"
      "good\r\nbad\x01rest\r\n"
      "--b--\r\n";
  MultipartReader r(body, "b");
  auto p1 = r.NextPart();
  ASSERT_TRUE(p1);
  EXPECT_FALSE(p1->header.Has("Content-Transfer-Encoding"));
  EXPECT_EQ(p1->Data(), "caf\xC3\xA9 au lait");
  auto p2 = r.NextPart();
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->Data(), "good\r\nbad");  // cut at the fault
  EXPECT_FALSE(r.NextPart());
}

}  // namespace
}  // namespace quorvin::mime
