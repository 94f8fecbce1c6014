#include "mime/transfer.h"

#include <array>
#include <cstdint>

namespace quorvin::mime {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding table: 0..63 for the alphabet, kSkip for the blanks and line ends
// that are stepped over, kPad for '=', kBad for everything else.
constexpr std::uint8_t kSkip = 0x40, kPad = 0x41, kBad = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  t[' '] = t['\t'] = t['\r'] = t['\n'] = kSkip;
  t['='] = kPad;
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out;
  out.resize((data.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size(), i = 0, o = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = '=';
  }
  return out;
}

std::string EncodeBase64Lines(std::string_view data, std::size_t lineLen) {
  if (lineLen == 0) lineLen = 76;
  std::string flat = EncodeBase64(data);
  std::string out;
  out.reserve(flat.size() + (flat.size() / lineLen + 1) * 2);
  for (std::size_t i = 0; i < flat.size(); i += lineLen) {
    out.append(flat, i, lineLen);
    out += "\r\n";
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.resize(n / 4 * 3 + 3);
  char* o = out.data();
  std::size_t i = 0;
  std::uint32_t acc = 0;
  int q = 0;  // characters of the current group seen so far
  for (;;) {
    // Whole groups of four alphabet characters, the common case.
    if (q == 0) {
      while (i + 4 <= n) {
        std::uint32_t a = kDecode[s[i]], b = kDecode[s[i + 1]], c = kDecode[s[i + 2]], d = kDecode[s[i + 3]];
        if ((a | b | c | d) & 0xC0) break;
        std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>(v >> 8);
        o[2] = static_cast<char>(v);
        o += 3;
        i += 4;
      }
    }
    if (i >= n) break;
    std::uint8_t v = kDecode[s[i++]];
    if (v < 64) {
      acc = (acc << 6) | v;
      if (++q == 4) {
        o[0] = static_cast<char>(acc >> 16);
        o[1] = static_cast<char>(acc >> 8);
        o[2] = static_cast<char>(acc);
        o += 3;
        q = 0;
        acc = 0;
      }
      continue;
    }
    if (v == kSkip) continue;
    if (v == kBad) return std::nullopt;
    // Padding: the group must be two or three characters long and be filled
    // up to four by '=', with nothing but blanks after that.
    int pads = 1;
    while (i < n) {
      std::uint8_t w = kDecode[s[i++]];
      if (w == kSkip) continue;
      if (w != kPad) return std::nullopt;
      ++pads;
    }
    if (q + pads != 4 || q < 2) return std::nullopt;
    break;
  }
  switch (q) {
    case 0:
      break;
    case 1:
      return std::nullopt;
    case 2:
      *o++ = static_cast<char>(acc >> 4);
      break;
    case 3:
      *o++ = static_cast<char>(acc >> 10);
      *o++ = static_cast<char>(acc >> 2);
      break;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsTrailingSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

QPResult DecodeQuotedPrintable(std::string_view text) {
  QPResult r;
  r.data.reserve(text.size());
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    // One line with its line end, or the rest of the text.
    std::size_t nl = text.find('\n', pos);
    bool last = nl == std::string_view::npos;
    std::size_t end = last ? n : nl + 1;
    std::string_view whole = text.substr(pos, end - pos);
    pos = end;

    std::size_t len = whole.size();
    while (len > 0 && IsTrailingSpace(whole[len - 1])) --len;
    std::string_view line = whole.substr(0, len);
    std::string_view lineEnd;
    bool softFault = false;
    if (!line.empty() && line.back() == '=') {
      // Soft line break: the line end (and blanks before it) go away.
      std::string_view rest = whole.substr(len);
      line.remove_suffix(1);
      while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
      bool fine = rest.starts_with('\n') || rest.starts_with("\r\n") || (rest.empty() && !line.empty() && last);
      softFault = !fine;
    } else if (whole.ends_with("\r\n")) {
      lineEnd = "\r\n";
    } else if (whole.ends_with('\n')) {
      lineEnd = "\n";
    }

    for (std::size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      auto b = static_cast<unsigned char>(c);
      if (c == '=') {
        int hi = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
        int lo = i + 2 < line.size() ? HexValue(line[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
          r.data += static_cast<char>(hi * 16 + lo);
          i += 2;
          continue;
        }
        if (i + 1 < line.size() && line[i + 1] != '\r' && line[i + 1] != '\n') {
          r.data += '=';  // a literal '=' that is not an escape
          continue;
        }
        r.ok = false;
        return r;
      }
      if (c == '\t' || c == '\r' || c == '\n' || b >= 0x80 || (b >= 0x20 && b <= 0x7E)) {
        r.data += c;
        continue;
      }
      r.ok = false;
      return r;
    }
    if (softFault) {
      r.ok = false;
      return r;
    }
    r.data += lineEnd;
  }
  return r;
}

}  // namespace quorvin::mime
