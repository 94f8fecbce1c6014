#include "mime/transfer.h"

#include <gtest/gtest.h>

#include <random>

namespace quorvin::mime {
namespace {

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(EncodeBase64(""), "");
  EXPECT_EQ(EncodeBase64("f"), "Zg==");
  EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
  EXPECT_EQ(EncodeBase64("foo"), "Zm9v");
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(EncodeBase64(std::string("\xFB\xFF\x00", 3)), "+/8A");
}

TEST(Base64, LinesOf76) {
  EXPECT_EQ(EncodeBase64Lines(""), "");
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
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 300; ++len) {
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    auto back = DecodeBase64(EncodeBase64Lines(data));
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(*back, data) << len;
    std::string flat = EncodeBase64(data);
    while (!flat.empty() && flat.back() == '=') flat.pop_back();
    EXPECT_EQ(DecodeBase64(flat), data) << "unpadded " << len;
  }
}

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
