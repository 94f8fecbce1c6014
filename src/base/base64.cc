/*
 * Converts bytes to and from standard base64 text. The encoder works in whole three-byte groups
 * and fills a short tail with '='. Both decoders read through one 256-entry class table built at
 * compile time. The strict decoder takes aligned four-character groups on a fast path and falls
 * back to one character at a time for blanks, padding and errors. The lenient decoder keeps only
 * alphabet values and stops at the first '='.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace quorvin::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding table: 0..63 for the alphabet, kSkip for the blanks and line ends
// that are stepped over, kPad for '=', kBad for everything else.
constexpr std::uint8_t kSkip = 0x40, kPad = 0x41, kBad = 0xFF;

// Every entry starts as kBad, so any byte not set below, high bytes included, is refused by the
// strict decoder and skipped by the lenient one. kSkip, kPad and kBad all have bit 0x40 or 0x80
// set, which no alphabet value 0..63 has.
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
  // Four characters per started three-byte group: 4 bytes take (4+2)/3*4 = 8 characters, the last
  // two being '='.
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
  // One leftover byte gives two characters and two '='. For "f" (0x66), v>>18 is 25 ('Z') and its
  // low two bits shifted up give 32 ('g'), so "Zg==".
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
  // A zero length would keep the loop below from advancing, so it falls back to 76.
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
  // Upper bound of the output: three bytes per four input characters plus room for the up to two
  // bytes of a short last group. The string is cut to the bytes actually written at the end.
  out.resize(n / 4 * 3 + 3);
  char* o = out.data();
  std::size_t i = 0;
  std::uint32_t acc = 0;
  int q = 0;  // characters of the current group seen so far
  for (;;) {
    // Whole groups of four alphabet characters, the common case.
    if (q == 0) {
      // Only at a group boundary: four characters are taken at once while all four are alphabet
      // characters.
      while (i + 4 <= n) {
        std::uint32_t a = kDecode[s[i]], b = kDecode[s[i + 1]], c = kDecode[s[i + 2]], d = kDecode[s[i + 3]];
        // A blank, '=' or stray character among the four sets bit 0x40 or 0x80, and the slow path
        // below handles the rest one character at a time.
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
    // Here v is kPad, the first '=' seen, counted as one pad.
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
    // For "Zg=" q is 2 and pads 1, so it is refused; "Z===" has q of 1. A non-blank other than '='
    // after the first '=', as in "Zg==Zg==", was already refused in the loop.
    if (q + pads != 4 || q < 2) return std::nullopt;
    break;
  }
  switch (q) {
    case 0:
      break;
    case 1:
      return std::nullopt;
    // Two characters hold 12 bits, the top 8 being the byte. For "Zh" acc is 25*64+33 = 1633, and
    // 1633>>4 = 102 ('f'), with the low 4 bits dropped.
    case 2:
      *o++ = static_cast<char>(acc >> 4);
      break;
    // Three characters hold 18 bits: two bytes from bits 17..10 and 9..2, each char cast keeping
    // the low 8 bits of its shift.
    case 3:
      *o++ = static_cast<char>(acc >> 10);
      *o++ = static_cast<char>(acc >> 2);
      break;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::string DecodeBase64Lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  // bits counts the bits in acc not yet emitted and is below 8 after each byte. acc may lose high
  // bits to wraparound, but those bits were already emitted.
  for (unsigned char c : text) {
    if (c == '=') break;
    std::uint8_t v = kDecode[c];
    if (v >= 64) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace quorvin::base
