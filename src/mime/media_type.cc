#include "mime/media_type.h"

#include <optional>

#include "base/cp437.h"
#include "base/text.h"

namespace quorvin::mime {
namespace {

bool IsTSpecial(unsigned char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7F && !IsTSpecial(c); }

// Drops leading white space (Unicode white space, as the text helpers see it).
std::string_view TrimLeftSpace(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!base::IsSpace(base::NextUtf8(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

// Splits off the token at the start of v (empty when v does not start with one).
std::string_view ConsumeToken(std::string_view& v) {
  std::size_t n = 0;
  while (n < v.size() && IsTokenChar(static_cast<unsigned char>(v[n]))) ++n;
  std::string_view tok = v.substr(0, n);
  v.remove_prefix(n);
  return tok;
}

// A token or a quoted string at the start of v. Inside quotes a backslash
// escapes only a special character; before anything else it stands for
// itself, so unescaped Windows paths ("C:\temp\a.txt") survive. A quoted
// string that holds a line break or is not closed is no value.
std::optional<std::string> ConsumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v[0] != '"') {
    std::string_view tok = ConsumeToken(v);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(static_cast<unsigned char>(v[i + 1]))) {
      out += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;
}

struct Param {
  std::string name, value;
};

// "; name=value" at the start of v, or nothing (v unchanged).
std::optional<Param> ConsumeParam(std::string_view& v) {
  std::string_view rest = TrimLeftSpace(v);
  if (!rest.starts_with(';')) return std::nullopt;
  rest = TrimLeftSpace(rest.substr(1));
  std::string_view name = ConsumeToken(rest);
  if (name.empty()) return std::nullopt;
  rest = TrimLeftSpace(rest);
  if (!rest.starts_with('=')) return std::nullopt;
  rest = TrimLeftSpace(rest.substr(1));
  auto value = ConsumeValue(rest);
  if (!value) return std::nullopt;
  v = rest;
  return Param{base::AsciiLower(name), std::move(*value)};
}

// Undoes %XX escapes; a '%' without two hex digits makes the whole value bad.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? base::HexDigitValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? base::HexDigitValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// charset'language'encoded-text of an extended value. The charset must be
// named; its bytes are kept as they are, and the charset goes to *charset.
std::optional<std::string> DecodeExtended(std::string_view v, std::string* charset) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  if (q1 == 0) return std::nullopt;
  auto bytes = PercentDecode(v.substr(q2 + 1));
  if (bytes) *charset = std::string(v.substr(0, q1));
  return bytes;
}

// Whether s is the type part: token, optionally "/" token, nothing else.
bool ValidType(std::string_view s) {
  std::string_view rest = s;
  if (ConsumeToken(rest).empty()) return false;
  if (rest.empty()) return true;
  if (rest[0] != '/') return false;
  rest.remove_prefix(1);
  if (ConsumeToken(rest).empty()) return false;
  return rest.empty();
}

}  // namespace

MediaType ParseMediaType(std::string_view value) {
  MediaType mt;
  std::size_t semi = value.find(';');
  std::string_view basePart = value.substr(0, semi == std::string_view::npos ? value.size() : semi);
  std::string type = base::Trim(base::AsciiLower(basePart));
  if (!ValidType(type)) return mt;
  mt.type = std::move(type);

  MediaParams plain;
  // Parameters whose names carry a '*', by the name before the star.
  std::map<std::string, MediaParams> starred;
  std::string_view v = value.substr(basePart.size());
  for (;;) {
    v = TrimLeftSpace(v);
    if (v.empty()) break;
    auto p = ConsumeParam(v);
    if (!p) {
      if (base::Trim(v) == ";") break;  // a trailing ';' is no fault
      return mt;
    }
    MediaParams* into = &plain;
    if (std::size_t star = p->name.find('*'); star != std::string::npos)
      into = &starred[p->name.substr(0, star)];
    auto [it, inserted] = into->emplace(p->name, p->value);
    if (!inserted && it->second != p->value) return mt;  // the same name twice
  }

  for (const auto& [name, pieces] : starred) {
    if (auto single = pieces.find(name + "*"); single != pieces.end()) {
      std::string charset;
      if (auto dec = DecodeExtended(single->second, &charset)) {
        plain[name] = *dec;
        mt.charsets[name] = charset;
      }
      continue;
    }
    std::string joined, charset;
    bool any = false;
    for (int n = 0;; ++n) {
      std::string key = name + "*" + std::to_string(n);
      if (auto it = pieces.find(key); it != pieces.end()) {
        any = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(key + "*");
      if (it == pieces.end()) break;
      any = true;
      // Only the first piece names the charset; the others are just
      // percent-encoded.
      auto dec = n == 0 ? DecodeExtended(it->second, &charset) : PercentDecode(it->second);
      if (dec) joined += *dec;
    }
    if (any) {
      plain[name] = std::move(joined);
      if (!charset.empty()) mt.charsets[name] = charset;
    }
  }
  mt.params = std::move(plain);
  mt.ok = true;
  return mt;
}

}  // namespace quorvin::mime
