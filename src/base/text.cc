/*
 * Text helpers for BBS names, paths and message bodies. UTF-8 is walked one code point at a time
 * with NextUtf8, so white-space folding, trimming and quoting act on whole characters and copy
 * every other character's original bytes. UpCase goes through code page 437 and back, while the
 * ASCII helpers touch only A to Z. AtoiClamp parses what Trim leaves. ToCRLF normalises line ends
 * either byte by byte or, for LineEnds::kAny, line by line.
 */
#include "base/text.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "base/cp437.h"

namespace quorvin::base {

// The cases are code points, not bytes, so callers pass decoded characters; the default branch
// covers the space separators U+2000 to U+200A.
bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string UpCase(std::string_view s) {
  // Only ASCII bytes a to z change in the code page 437 form; bytes 0x80 and above are negative as
  // char, fail the test and are kept when FromCP437 turns the text back.
  std::string b = ToCP437(s);
  for (char& c : b)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  return FromCP437(b);
}

std::string NoDoubleSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // prev_space spans the whole text, so a mixed run such as tab, blank, U+00A0 between two letters
  // still gives a single blank.
  bool prev_space = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t c = NextUtf8(s, pos);
    if (IsSpace(c)) {
      if (!prev_space) out += ' ';
      prev_space = true;
    } else {
      // Non-space characters are copied from their original bytes rather than re-encoded, so the
      // text outside white space keeps its exact bytes.
      out.append(s.substr(start, pos - start));
      prev_space = false;
    }
  }
  return out;
}

std::string Trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    // pos is a copy, so begin advances only past a character that really is white space.
    std::size_t pos = begin;
    if (!IsSpace(NextUtf8(s, pos))) break;
    begin = pos;
  }
  // end marks the byte after the last non-space character; an all-space text leaves end equal to
  // begin and gives an empty string.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < s.size()) {
    char32_t c = NextUtf8(s, pos);
    if (!IsSpace(c)) end = pos;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string ForceBack(std::string_view p) {
  std::string out(p);
  for (char& c : out)
    if (c == '/') c = '\\';
  // Slashes are turned first, so "C:/BBS/" becomes "C:\BBS\" and gets no second backslash.
  if (out.empty()) return out;
  if (out.back() != '\\') out += '\\';
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Lengths are compared first; bytes outside A to Z, UTF-8 bytes included, must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t c = NextUtf8(s, pos);
    // A malformed byte comes back as U+FFFD with a one-byte step, while a real U+FFFD takes three
    // bytes and is copied as text; the bad byte is shown as two hex digits, 0xFF as \xff.
    bool invalid = c == 0xFFFD && pos - start == 1;
    if (invalid) {
      auto b = static_cast<unsigned char>(s[start]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c >= 0x80 && c < 0xA0) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

std::int32_t AtoiClamp(std::string_view s) {
  std::string t = Trim(s);
  std::string_view v = t;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return 0;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    // Digits stop accumulating once n reaches 2^40, far past the 32-bit range, so int64 cannot
    // overflow and the result still clamps: "99999999999999999999" gives 2147483647, "-2147483648"
    // gives the minimum. Later bytes are still checked, so a trailing letter gives 0.
    if (n < (std::int64_t{1} << 40)) n = n * 10 + (c - '0');
  }
  if (neg) n = -n;
  if (n > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (n < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(n);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ToCRLF(std::string_view s, LineEnds ends) {
  std::string out;
  out.reserve(s.size() + s.size() / 16 + 2);
  if (ends != LineEnds::kAny) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      // With kBareLF an LF at index 0 or after a non-CR gets a CR, so "a\r\nb\n" gives
      // "a\r\nb\r\n"; kLF adds one before every LF.
      if (s[i] == '\n' && (ends == LineEnds::kLF || i == 0 || s[i - 1] != '\r')) out += '\r';
      out += s[i];
    }
    return out;
  }
  // Line by line, a line found with memchr: mail bodies are long and their
  // lines short.
  const char* b = s.data();
  std::size_t i = 0, n = s.size();
  while (i < n) {
    const void* lf = std::memchr(b + i, '\n', n - i);
    std::size_t j = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - b) : n;
    // The CR of a CR LF pair is not part of the line.
    std::size_t end = (j < n && j > i && b[j - 1] == '\r') ? j - 1 : j;
    std::size_t k = i;
    // Each lone CR inside the line becomes CR LF, so "a\rb\r\n" gives "a\r\nb\r\n".
    while (k < end) {
      const void* cr = std::memchr(b + k, '\r', end - k);
      if (!cr) break;
      std::size_t c = static_cast<std::size_t>(static_cast<const char*>(cr) - b);
      out.append(b + k, c - k);
      out += "\r\n";
      k = c + 1;
    }
    out.append(b + k, end - k);
    // A last line without LF gets no CR LF, but a trailing lone CR, as in "ab\r", has already
    // become CR LF above.
    if (j < n) out += "\r\n";
    i = j < n ? j + 1 : n;
  }
  return out;
}

}  // namespace quorvin::base
