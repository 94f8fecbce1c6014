#include "base/unicode_lower.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/cp437.h"

namespace quorvin::base {
namespace {

// Every stride-th code point from First to Last lowers to itself plus Delta.
struct LowerRun {
  char32_t First, Last;
  std::int32_t Delta;
  std::uint8_t Stride;
};

#include "base/lower_table.inc"

}  // namespace

std::string_view LowerUnicodeVersion() { return kLowerUnicodeVersion; }

char32_t LowerRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  // The last run that starts at or before c.
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                             [](char32_t v, const LowerRun& r) { return v < r.First; });
  if (it == std::begin(kLowerRuns)) return c;
  const LowerRun& r = *std::prev(it);
  if (c > r.Last || (c - r.First) % r.Stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + r.Delta);
}

std::string LowerUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t c = NextUtf8(s, pos);
    // A malformed byte decodes as U+FFFD and is kept as it stands; a
    // well-formed U+FFFD is three bytes long.
    if (c == 0xFFFD && pos - start == 1) {
      out += s[start];
      continue;
    }
    AppendUtf8(out, LowerRune(c));
  }
  return out;
}

}  // namespace quorvin::base
