// The record codec of the BBS files: fixed-size records of little-endian
// integers and Pascal strings (a length byte and a fixed number of code page
// 437 bytes). Reading never fails: a record shorter than its layout reads as
// if the missing bytes were zero.
//
// A record's layout is written once, as a function over the direction:
//
//   constexpr auto kFields = [](auto& io, auto& rec) {
//     io.Fields(rec.Num, rec.Flags);
//     io.Skip(2);
//     io.Str(40, rec.Name);
//   };
//
// Buf reads the fields into a record, Writer writes them from one
// (DecodeRecord, EncodeRecord), so reading and writing cannot disagree
// about where a field lies.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvin::base {

// Sequential reader over one record. Refers to the bytes, does not copy them.
struct Buf {
  std::string_view B;
  std::size_t I = 0;

  std::size_t remain() const { return I < B.size() ? B.size() - I : 0; }
  // The next min(n, remain()) bytes, without copying.
  std::string_view slice(std::size_t n);

  std::uint8_t U8();
  bool Bool();
  char Char();
  // Fixed-width integers yield 0 when fewer than their bytes are left (the
  // bytes that were there are still consumed).
  std::uint16_t U16();
  std::int16_t I16();
  std::uint32_t U32();
  std::int32_t I32();
  std::array<std::uint8_t, 4> Flags();
  std::string Bytes(std::size_t n);
  void Skip(std::size_t n);
  // Text of a Pascal string field of capacity max (max + 1 bytes).
  std::string PString(int max);

  // The field directions of a layout (see above).
  void Field(std::uint8_t& v) { v = U8(); }
  void Field(bool& v) { v = Bool(); }
  void Field(std::uint16_t& v) { v = U16(); }
  void Field(std::int16_t& v) { v = I16(); }
  void Field(std::uint32_t& v) { v = U32(); }
  void Field(std::int32_t& v) { v = I32(); }
  void Field(std::array<std::uint8_t, 4>& v) { v = Flags(); }
  template <class... T>
  void Fields(T&... v) {
    (Field(v), ...);
  }
  void Str(int max, std::string& s) { s = PString(max); }
  // Where the next field starts.
  void Mark(int& off) const { off = static_cast<int>(I); }
};
inline Buf NewBuf(std::string_view b) { return Buf{b, 0}; }

// Sequential builder of one record.
struct Writer {
  std::string B;

  void U8(std::uint8_t v);
  void U16(std::uint16_t v);
  void U32(std::uint32_t v);
  void I32(std::int32_t v);
  // A Pascal string field of capacity max holding s (cut to max characters).
  void PString(int max, std::string_view s);
  void put(std::string_view p);
  // Zero bytes until the record is n bytes long; nothing when it is longer.
  void Pad(std::size_t n);

  // The field directions of a layout (see above).
  void Field(std::uint8_t v) { U8(v); }
  void Field(bool v) { U8(v ? 1 : 0); }
  void Field(std::uint16_t v) { U16(v); }
  void Field(std::int16_t v) { U16(static_cast<std::uint16_t>(v)); }
  void Field(std::uint32_t v) { U32(v); }
  void Field(std::int32_t v) { I32(v); }
  void Field(const std::array<std::uint8_t, 4>& v) {
    for (auto b : v) U8(b);
  }
  template <class... T>
  void Fields(const T&... v) {
    (Field(v), ...);
  }
  void Str(int max, std::string_view s) { PString(max, s); }
  // Unused bytes: zeros.
  void Skip(std::size_t n) { B.append(n, '\0'); }
  // Offsets are read, never written.
  void Mark(int) const {}
};

// Walks a layout over a record's bytes and finds the first Pascal string
// field whose length byte claims more than the field holds: no program
// writes one, so it marks a file that is not such a record at all.
struct StringBounds : Buf {
  long bad = -1;  // offset of the first such field; -1 when none
  void Str(int max, std::string& s) {
    if (bad < 0 && I < B.size() && static_cast<unsigned char>(B[I]) > max) bad = static_cast<long>(I);
    s = PString(max);
  }
};

// A record decoded by its layout; short bytes read as zeros.
template <class T, class Layout>
T DecodeRecord(std::string_view b, Layout layout) {
  T rec{};
  Buf r = NewBuf(b);
  layout(r, rec);
  return rec;
}
// The bytes of a record by its layout, zero-padded to size.
template <class T, class Layout>
std::string EncodeRecord(const T& rec, std::size_t size, Layout layout) {
  Writer w;
  layout(w, rec);
  w.Pad(size);
  return std::move(w.B);
}

// Text of a Pascal string field (length byte first). The length is cut to the
// bytes present; trailing NULs of the used part are dropped.
std::string String(std::string_view field);
// Fills a field in place with s in code page 437, cut to the field's capacity,
// the unused bytes zeroed. A zero-length field is left alone.
void PutString(char* field, std::size_t size, std::string_view s);

// Little-endian loads and stores used by the binary formats.
inline std::uint16_t LoadU16(const char* p) {
  auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(u[0] | (u[1] << 8));
}
inline std::uint32_t LoadU32(const char* p) {
  auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(u[0]) | (static_cast<std::uint32_t>(u[1]) << 8) |
         (static_cast<std::uint32_t>(u[2]) << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}
inline void StoreU16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}
inline void StoreU32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace quorvin::base
