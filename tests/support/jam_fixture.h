// Writes JAM message bases byte by byte, without the writer under test, so
// that tests can build damaged bases and bases as other programs leave them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvin::testing {

struct JamFixtureMsg {
  std::int32_t Num = 0;  // stored message number; 0 = unset
  std::uint32_t Attr = 0x00800001;
  std::uint32_t Date = 0;
  std::vector<std::pair<std::uint16_t, std::string>> Subs;  // identifier, data
  std::string Text;       // the stored text bytes
  bool Empty = false;     // an empty slot: index offset -1, nothing written
  // Overrides for damaged headers (applied when set).
  std::string Signature = std::string("JAM\0", 4);
  std::int64_t SubLenOverride = -1;   // stored subfield length instead of the real one
  std::int64_t TextLenOverride = -1;  // stored text length instead of the real one
  std::int64_t IdxOffsetOverride = -2;  // stored index offset instead of the real one (-2: none)
};

struct JamFixtureBase {
  std::int32_t BaseNum = 0;      // written to .jhd; 0 = no .jhd file
  bool JhrHeader = false;        // a 1024-byte base header at the start of .jhr (the standard layout)
  std::int32_t JhrBaseNum = 1;   // base number in that header
  std::uint32_t JhrActive = 0;   // active count in that header
  std::uint32_t JhrModCount = 0;
  std::vector<JamFixtureMsg> Msgs;
};

// A subfield: identifier, 0, data length, data.
std::string JamSubfield(std::uint16_t id, std::string_view data);
// A 1024-byte base header.
std::string JamBaseHeader(std::uint32_t created, std::uint32_t modCount, std::uint32_t active,
                          std::int32_t baseNum);
// Writes base.jhd (when BaseNum is not 0), base.jhr, base.jdt and base.jdx
// (native paths), replacing what was there.
void WriteJamBase(const std::string& base, const JamFixtureBase& f);

// Little-endian fields of raw bytes, for checks at fixed offsets.
std::uint32_t U32At(std::string_view b, std::size_t off);
std::uint16_t U16At(std::string_view b, std::size_t off);

}  // namespace quorvin::testing
