// Name checksums. BBS indexes key names by a CRC-32 (reflected polynomial
// 0xEDB88320, started at 0xFFFFFFFF, *without* the final inversion), so every
// value here is the complement of the common CRC-32 of the same bytes.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvin::base {

std::uint32_t Update(std::uint32_t crc, std::uint8_t octet);
std::uint32_t CRC32(std::string_view buf, std::uint32_t old);
// The BBS's convention: the name upper-cased (a to z) when forceUpper, in
// code page 437.
std::int32_t RA(std::string_view name, bool forceUpper);
// The JAM convention: the name in code page 437 with A to Z lowered.
std::int32_t Jam(std::string_view name);

}  // namespace quorvin::base
