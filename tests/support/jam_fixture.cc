/*
 * Builds the four JAM files in memory as little-endian bytes and then writes them out.
 * WriteJamBase gives each message three parts: a 76-byte header followed by its subfields in .jhr,
 * its text in .jdt, and one 8-byte record in .jdx. Each offset it stores is the length of the data
 * built so far, so messages lie in the files in the order they are given. A message's Override
 * fields replace the computed lengths or index offset, which is how tests build damaged bases.
 * U32At and U16At read the same little-endian layout back for checks.
 */
#include "support/jam_fixture.h"

#include <fstream>
#include <stdexcept>

namespace quorvin::testing {
namespace {

// Grows b with zero bytes when the field reaches past its end, so fields can be written in any
// order; the low byte comes first, e.g. v 0x1234 at off 2 of an empty string gives 00 00 34 12.
void put16(std::string& b, std::size_t off, std::uint16_t v) {
  if (b.size() < off + 2) b.resize(off + 2);
  b[off] = static_cast<char>(v & 0xFF);
  b[off + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, std::size_t off, std::uint32_t v) {
  if (b.size() < off + 4) b.resize(off + 4);
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Replaces any existing file and throws when it cannot be opened, so a test stops instead of going
// on with the files left from before.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

// Example: id 4 with data "ab" gives 10 bytes, that is the id, two zero bytes, the length 2 as
// four bytes, then "ab".
std::string JamSubfield(std::uint16_t id, std::string_view data) {
  std::string b;
  put16(b, 0, id);
  put16(b, 2, 0);
  put32(b, 4, static_cast<std::uint32_t>(data.size()));
  b.append(data);
  return b;
}

std::string JamBaseHeader(std::uint32_t created, std::uint32_t modCount, std::uint32_t active,
                          std::int32_t baseNum) {
  // Zero-filled to 1024 bytes; only the signature at 0 and the fields at 4, 8, 12 and 20 are set,
  // so bytes 16 to 19 and everything after 24 stay zero.
  std::string b(1024, '\0');
  b.replace(0, 4, std::string("JAM\0", 4));
  put32(b, 4, created);
  put32(b, 8, modCount);
  put32(b, 12, active);
  put32(b, 20, static_cast<std::uint32_t>(baseNum));
  return b;
}

void WriteJamBase(const std::string& base, const JamFixtureBase& f) {
  std::string jhr, jdt, jdx;
  // Without JhrHeader, .jhr starts directly with the first message header, whose index offset is
  // then 0 instead of 1024.
  if (f.JhrHeader) jhr = JamBaseHeader(1600000000, f.JhrModCount, f.JhrActive, f.JhrBaseNum);
  for (const auto& m : f.Msgs) {
    std::string rec(8, '\0');
    // An empty slot adds only an index record whose offset field is 0xFFFFFFFF; nothing goes to
    // .jhr or .jdt, so later offsets are unchanged.
    if (m.Empty) {
      put32(rec, 4, 0xFFFFFFFFu);
      jdx += rec;
      continue;
    }
    std::string subs;
    for (const auto& [id, data] : m.Subs) subs += JamSubfield(id, data);
    std::string h(76, '\0');
    // A signature shorter than 4 bytes leaves the rest of the field zero; a longer one is cut to
    // its first 4 bytes.
    h.replace(0, std::min<std::size_t>(4, m.Signature.size()), m.Signature.substr(0, 4));
    put16(h, 4, 1);
    put32(h, 8, m.SubLenOverride >= 0 ? static_cast<std::uint32_t>(m.SubLenOverride)
                                      : static_cast<std::uint32_t>(subs.size()));
    put32(h, 36, m.Date);
    put32(h, 48, static_cast<std::uint32_t>(m.Num));
    put32(h, 52, m.Attr);
    // The text offset is the size of .jdt before this message's text is appended, e.g. 0 for the
    // first message and 5 for the second after a 5-byte text.
    put32(h, 60, static_cast<std::uint32_t>(jdt.size()));
    put32(h, 64, m.TextLenOverride >= 0 ? static_cast<std::uint32_t>(m.TextLenOverride)
                                        : static_cast<std::uint32_t>(m.Text.size()));
    // By default the index points to where this header is about to be appended in .jhr; -2 means
    // no override, so that -1 can still be stored as 0xFFFFFFFF.
    std::uint32_t off = static_cast<std::uint32_t>(jhr.size());
    if (m.IdxOffsetOverride != -2) off = static_cast<std::uint32_t>(m.IdxOffsetOverride);
    put32(rec, 4, off);
    jdx += rec;
    jhr += h + subs;
    jdt += m.Text;
  }
  // .jhd is written only for a nonzero BaseNum; the other three files are always written, and are
  // empty when there are no messages and no .jhr header.
  if (f.BaseNum != 0) writeFile(base + ".jhd", JamBaseHeader(1, 0, 0, f.BaseNum));
  writeFile(base + ".jhr", jhr);
  writeFile(base + ".jdt", jdt);
  writeFile(base + ".jdx", jdx);
}

// Too short a buffer gives 0 instead of failing; the bytes are shifted in from the highest one
// down, so b[off] ends up as the lowest byte.
std::uint32_t U32At(std::string_view b, std::size_t off) {
  if (b.size() < off + 4) return 0;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}

std::uint16_t U16At(std::string_view b, std::size_t off) {
  if (b.size() < off + 2) return 0;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[off]) |
                                    (static_cast<unsigned char>(b[off + 1]) << 8));
}

}  // namespace quorvin::testing
