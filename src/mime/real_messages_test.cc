// Messages written by a real mail library (Python's email package): nested
// multiparts, base64 and quoted-printable parts, RFC 2231 continued file
// names, encoded header words, CR LF and bare LF line ends. The script
// writes, beside each message, the text and attachments as Python's own
// decoder sees them.
#include <gtest/gtest.h>

#include <sstream>

#include "base/text.h"
#include "mime/mime.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace quorvin::mime {
namespace {

struct Expected {
  std::string name, type, data;
};

TEST(RealMessages, DecodedLikeTheLibraryWroteThem) {
  testing::TempDir dir;
  auto run = testing::RunProgram(
      "/usr/bin/env", {"python3", std::string(QUORVIN_SOURCE_DIR) + "/src/mime/testdata/make_messages.py", dir.path()},
      dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;

  int checked = 0;
  for (std::string name : {"alternative", "mixed", "nested", "html_only", "single"}) {
    SCOPED_TRACE(name);
    std::string raw = dir.Read(name + "/message.eml");
    ASSERT_FALSE(raw.empty());
    std::string header = dir.Read(name + "/header");
    std::string text = dir.Read(name + "/text");
    std::vector<Expected> want;
    std::istringstream lines(dir.Read(name + "/files"));
    for (std::string line; std::getline(lines, line);) {
      std::size_t t1 = line.find('\t'), t2 = line.rfind('\t');
      ASSERT_NE(t1, t2);
      want.push_back({line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), dir.Read(name + "/" + line.substr(t2 + 1))});
    }

    ParsedMIME r = parseMIME(raw);
    EXPECT_EQ(r.out, base::ToCRLF(header, base::LineEnds::kAny) + "\r\n\r\n" + base::ToCRLF(text, base::LineEnds::kAny));
    ASSERT_EQ(r.files.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(r.files[i].Name, want[i].name);
      EXPECT_EQ(r.files[i].Type, want[i].type);
      EXPECT_TRUE(r.files[i].Data == want[i].data) << "data of " << want[i].name << " differs";
    }
    ++checked;
  }
  EXPECT_EQ(checked, 5);
}

}  // namespace
}  // namespace quorvin::mime
