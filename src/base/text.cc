#include "base/text.h"

#include <cstdint>
#include <limits>

#include "base/cp437.h"

namespace quorvin::base {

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
  std::string b = ToCP437(s);
  for (char& c : b)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  return FromCP437(b);
}

std::string NoDoubleSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool prev_space = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t c = NextUtf8(s, pos);
    if (IsSpace(c)) {
      if (!prev_space) out += ' ';
      prev_space = true;
    } else {
      out.append(s.substr(start, pos - start));
      prev_space = false;
    }
  }
  return out;
}

std::string Trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t pos = begin;
    if (!IsSpace(NextUtf8(s, pos))) break;
    begin = pos;
  }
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
    if (n < (std::int64_t{1} << 40)) n = n * 10 + (c - '0');
  }
  if (neg) n = -n;
  if (n > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (n < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(n);
}

}  // namespace quorvin::base
