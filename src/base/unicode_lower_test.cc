#include <gtest/gtest.h>

#include <sstream>

#include "base/unicode_lower.h"
#include "support/run_binary.h"

namespace quorvin::base {
namespace {

TEST(UnicodeLower, Letters) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"JOHN Smith", "john smith"},
      {"\xC5\x81UKASZ \xC3\x84RGER", "\xC5\x82ukasz \xC3\xA4rger"},   // Łukasz Ärger (Latin Extended-A, Latin-1)
      {"\xC4\x8C\xC5\xA0\xC5\xBD\xC4\x90", "\xC4\x8D\xC5\xA1\xC5\xBE\xC4\x91"},  // ČŠŽĐ
      {"\xC7\x85", "\xC7\x86"},                                       // title-case Dž
      {"\xC4\xB0", "i"},                                              // İ: the simple mapping
      {"\xE2\x84\xAA", "k"},                                          // Kelvin sign
      {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},       // ΣΟΦ
      {"\xD0\x81\xD0\xAF", "\xD1\x91\xD1\x8F"},                       // ЁЯ
      {"\xD4\xB1", "\xD5\xA1"},                                       // Armenian Ա
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                   // capital sharp s
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                       // Deseret, four bytes
      {"\xC3\x9F \xC3\x97 1-2_3", "\xC3\x9F \xC3\x97 1-2_3"},         // ß and × have none
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},                             // malformed bytes kept
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                               // a real U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(LowerUtf8(c.in), c.want) << c.in;
}

// Every code point against Python's own lower case, when that Python has the
// table's Unicode version (its str.lower() is the full mapping; where that is
// more than one character, U+0130 only, the simple mapping is its first).
TEST(UnicodeLower, WholeTableAgainstPython) {
  auto r = testing::RunProgram("/usr/bin/python3",
                               {"-c",
                                "import unicodedata\n"
                                "print(unicodedata.unidata_version)\n"
                                "for c in range(0x110000):\n"
                                "    l = chr(c).lower()\n"
                                "    if l != chr(c): print(c, ord(l[0]))\n"},
                               "/");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream in(r.out);
  std::string version;
  in >> version;
  if (version != LowerUnicodeVersion())
    GTEST_SKIP() << "python3 has Unicode " << version << ", the table " << LowerUnicodeVersion();
  std::vector<char32_t> want(0x110000);
  for (char32_t c = 0; c < want.size(); ++c) want[c] = c;
  std::uint32_t cp = 0, low = 0;
  int mapped = 0;
  while (in >> cp >> low) want[cp] = low, ++mapped;
  EXPECT_GT(mapped, 1400);
  int wrong = 0;
  for (char32_t c = 0; c < want.size(); ++c)
    if (LowerRune(c) != want[c] && ++wrong < 10) ADD_FAILURE() << std::hex << "U+" << std::uint32_t(c) << " gives " << std::uint32_t(LowerRune(c));
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace quorvin::base
