#include <gtest/gtest.h>

#include "actions/attach_out.h"
#include "platform/system.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace quorvin::actions {
namespace {

class AttachBuild : public ::testing::Test {
 protected:
  void SetUp() override { env.clock = 1700000000; }
  testing::TestEnv env;
  testing::TempDir d;
};

const std::string kB = "Tarvik-1700000000000000000";

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(AttachBuild, WholeMessageForOneFile) {
  std::string in =
      "Date: x\r\nFrom: a\r\ncontent-type: text/plain\r\nMIME-Version: 1.0\r\nTo: b\r\n"
      "Content-Transfer-Encoding: 7bit\r\nSubject: " + d.Sub("up") + "\r\n\r\nline 1\r\nline 2";
  d.Write("up/report.txt", std::string(57, 'x'));
  std::string out = attachFiles(in, {d.Sub("up/report.txt")});
  EXPECT_EQ(out,
            "Date: x\r\nFrom: a\r\nTo: b\r\nSubject: report.txt\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"" + kB + "\"\r\n\r\n"
            "--" + kB + "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
            "line 1\r\nline 2\r\n"
            "--" + kB + "\r\nContent-Type: application/octet-stream; name=\"report.txt\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"report.txt\"\r\n\r\n" +
                Repeat("eHh4", 19) + "\r\n"  // 57 bytes: one full line of 76
            "--" + kB + "--\r\n");
}

TEST_F(AttachBuild, SubjectRulesAndLineSplitting) {
  d.Write("f58", std::string(58, '\0'));
  d.Write("empty", "");
  // Two files: "File attach"; 58 bytes give a line of 76 and one of 4.
  std::string two = attachFiles("Subject:   \r\n\r\nbody\r\n", {d.Sub("f58"), d.Sub("empty")});
  EXPECT_EQ(two.find("Subject: File attach\r\n"), 0u);
  EXPECT_NE(two.find("\r\n\r\n" + std::string(76, 'A') + "\r\nAA==\r\n--" + kB + "\r\n"), std::string::npos) << two;
  // The empty file: its three header lines and the empty line, nothing else.
  EXPECT_NE(two.find("filename=\"empty\"\r\n\r\n--" + kB + "--\r\n"), std::string::npos) << two;
  EXPECT_NE(two.find("\r\n\r\nbody\r\n--"), std::string::npos);  // no second line end added

  // A subject that names no directory stays; an unreadable file is left out
  // but still counts for the subject rule.
  std::string kept = attachFiles("Subject: Holiday pictures\r\n\r\n", {d.Sub("missing")});
  EXPECT_NE(kept.find("Subject: Holiday pictures\r\n"), std::string::npos);
  EXPECT_EQ(kept.find("application/octet-stream"), std::string::npos);
  EXPECT_NE(kept.find("8bit\r\n\r\n\r\n--" + kB + "--\r\n"), std::string::npos) << kept;
  std::string missing = attachFiles("To: x\r\n\r\n", {d.Sub("gone.zip")});
  EXPECT_NE(missing.find("Subject: gone.zip\r\n"), std::string::npos);

  EXPECT_EQ(attachFiles("unchanged\r\n", {}), "unchanged\r\n");
}

}  // namespace
}  // namespace quorvin::actions
