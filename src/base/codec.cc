/*
 * Implements the record reader and writer. Every Buf read goes through slice, which clamps to the
 * bytes left, so a short record yields zeros instead of failing. Writer appends little-endian
 * integers and fixed-size Pascal string fields to its string.
 */
#include "base/codec.h"

#include <algorithm>
#include <cstring>

#include "base/cp437.h"

namespace quorvin::base {

std::string_view Buf::slice(std::size_t n) {
  std::size_t k = std::min(n, remain());
  std::string_view out = B.substr(I, k);
  I += k;
  return out;
}

std::uint8_t Buf::U8() {
  auto s = slice(1);
  return s.empty() ? 0 : static_cast<std::uint8_t>(s[0]);
}
bool Buf::Bool() { return U8() != 0; }
char Buf::Char() { return static_cast<char>(U8()); }

std::uint16_t Buf::U16() {
  auto s = slice(2);
  // A single trailing byte is consumed but yields 0 rather than half a value.
  return s.size() < 2 ? 0 : LoadU16(s.data());
}
std::int16_t Buf::I16() { return static_cast<std::int16_t>(U16()); }
std::uint32_t Buf::U32() {
  auto s = slice(4);
  return s.size() < 4 ? 0 : LoadU32(s.data());
}
std::int32_t Buf::I32() { return static_cast<std::int32_t>(U32()); }

std::array<std::uint8_t, 4> Buf::Flags() {
  std::array<std::uint8_t, 4> f{};
  auto s = slice(4);
  for (std::size_t i = 0; i < s.size(); ++i) f[i] = static_cast<std::uint8_t>(s[i]);
  return f;
}

std::string Buf::Bytes(std::size_t n) { return std::string(slice(n)); }
void Buf::Skip(std::size_t n) { slice(n); }

std::string Buf::PString(int max) {
  // Reads max + 1 bytes, the length byte plus the capacity; a negative capacity reads nothing and
  // gives empty text.
  std::size_t want = max + 1 < 0 ? 0 : static_cast<std::size_t>(max) + 1;
  return String(slice(want));
}

void Writer::U8(std::uint8_t v) { B += static_cast<char>(v); }
void Writer::U16(std::uint16_t v) {
  char b[2];
  StoreU16(b, v);
  B.append(b, 2);
}
void Writer::U32(std::uint32_t v) {
  char b[4];
  StoreU32(b, v);
  B.append(b, 4);
}
void Writer::I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
void Writer::PString(int max, std::string_view s) {
  if (max < 0) return;
  std::size_t at = B.size();
  // The field is appended zeroed and then filled in place, so it is always max + 1 bytes whatever
  // s holds.
  B.append(static_cast<std::size_t>(max) + 1, '\0');
  PutString(B.data() + at, static_cast<std::size_t>(max) + 1, s);
}
void Writer::put(std::string_view p) { B.append(p); }
void Writer::Pad(std::size_t n) {
  if (B.size() < n) B.append(n - B.size(), '\0');
}

std::string String(std::string_view field) {
  if (field.empty()) return "";
  std::size_t len = static_cast<unsigned char>(field[0]);
  // A length byte larger than the bytes present is cut: 200 in a 6-byte field reads 5.
  len = std::min(len, field.size() - 1);
  std::string_view used = field.substr(1, len);
  while (!used.empty() && used.back() == '\0') used.remove_suffix(1);
  return FromCP437(used);
}

void PutString(char* field, std::size_t size, std::string_view s) {
  if (size == 0) return;
  std::string raw = ToCP437(s);
  // Cut in code page 437 bytes, not UTF-8 characters, with one byte kept for the length, so a
  // 4-byte field holds at most 3.
  std::size_t n = std::min(raw.size(), size - 1);
  field[0] = static_cast<char>(n);
  std::memcpy(field + 1, raw.data(), n);
  std::memset(field + 1 + n, 0, size - 1 - n);
}

}  // namespace quorvin::base
