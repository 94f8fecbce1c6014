/*
 * Converts between code page 437 bytes and UTF-8. Decoding maps each byte below 0x80 to itself and
 * each higher byte through a 128-entry table, then writes the code point as UTF-8. Encoding reads
 * one code point at a time with NextUtf8 and looks it up in a reverse array built from the same
 * table at program start. Anything not found is written as '?'.
 */
#include "base/cp437.h"

#include <array>

namespace quorvin::base {
namespace {

// Code points of bytes 0x80 to 0xFF, indexed by byte minus 0x80.
constexpr std::array<char32_t, 128> cp437Table = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0
};

// Reverse map, built once: code point -> byte (0 = not in the code page).
struct ReverseMap {
  // The array holds one byte per code point below this limit; code points at or above it are never
  // looked up and become '?'.
  static constexpr char32_t kLimit = 0x2600;  // every table entry lies below
  std::array<unsigned char, kLimit> byte{};
  ReverseMap() {
    // Zero can mean "not in the code page" because every stored byte is 0x80 or more.
    for (std::size_t k = 0; k < cp437Table.size(); ++k) byte[cp437Table[k]] = static_cast<unsigned char>(0x80 + k);
  }
};
// Built during static initialisation, before main runs.
const ReverseMap unicodeToCP437;

}  // namespace

char32_t CP437ToUnicode(unsigned char b) { return b < 0x80 ? b : cp437Table[b - 0x80]; }

void AppendUtf8(std::string& out, char32_t cp) {
  // U+00E9 takes two bytes: 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// pos must be below s.size() on entry.
char32_t NextUtf8(std::string_view s, std::size_t& pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte's top bits give the sequence length and the smallest code point that length may
  // carry.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte or an invalid lead byte.
    ++pos;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text.
  if (pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed on error, so a valid character starting inside the broken
      // sequence is still read on the next call.
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF are refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

std::string FromCP437(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) AppendUtf8(out, CP437ToUnicode(b));
  return out;
}

std::string ToCP437(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = NextUtf8(text, pos);
    // ASCII, control characters included, passes through unchanged. U+FFFD from malformed input
    // lies above kLimit and becomes '?'.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < ReverseMap::kLimit && unicodeToCP437.byte[cp] != 0) {
      out += static_cast<char>(unicodeToCP437.byte[cp]);
    } else {
      out += '?';
    }
  }
  return out;
}

}  // namespace quorvin::base
