#include "mime/transfer.h"

#include <gtest/gtest.h>

namespace quorvin::mime {
namespace {

TEST(QuotedPrintable, DecodeCases) {
  struct Case {
    std::string in;
    std::string want;
    bool ok;
  } cases[] = {
      {"", "", true},
      {"caf=C3=A9\r\n", "caf\xC3\xA9\r\n", true},
      {"lower =c3=a9", "lower \xC3\xA9", true},
      {"soft =\r\nbreak", "soft break", true},
      {"soft =\nbreak", "soft break", true},
      {"blanks after =  \r\nbreak", "blanks after break", true},
      {"trailing   \r\nblanks\t\n", "trailing\r\nblanks\n", true},
      {"a = b", "a = b", true},            // '=' without hex stays
      {"=4", "=4", true},
      {"=XY", "=XY", true},
      {"end=", "end", true},               // soft break at the very end
      {"\xE9t\xE9", "\xE9t\xE9", true},    // 8-bit bytes pass
      {"tab\there", "tab\there", true},
      {"a==\r\nb", "a", false},            // '=' that ends the line content
      {"bad\x01byte", "bad", false},
      {"del\x7F", "del", false},
      {"line\r\n=", "line\r\n", false},    // lone '=' as the last byte
      {"soft=\r\r\nx", "soft", false},     // soft break followed by a lone CR
  };
  for (const auto& c : cases) {
    QPResult r = DecodeQuotedPrintable(c.in);
    EXPECT_EQ(r.data, c.want) << c.in;
    EXPECT_EQ(r.ok, c.ok) << c.in;
  }
}

}  // namespace
}  // namespace quorvin::mime
