/*
 * Computes a reflected, table-driven CRC-32 of byte strings and two name hashes built on it. Both
 * hashes convert the name to code page 437 and normalise its case first.
 */
#include "base/crc.h"

#include <array>
#include <string>

#include "base/cp437.h"
#include "base/text.h"

namespace quorvin::base {
namespace {

constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    // Each entry is the register after shifting one byte value through eight bit steps.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}
constexpr std::array<std::uint32_t, 256> table = MakeTable();

}  // namespace

std::uint32_t Update(std::uint32_t crc, std::uint8_t octet) {
  return (crc >> 8) ^ table[(crc ^ octet) & 0xFF];
}

// No final inversion is applied; passing the result back as old continues the checksum over more
// data.
std::uint32_t CRC32(std::string_view buf, std::uint32_t old) {
  std::uint32_t crc = old;
  for (char c : buf) crc = Update(crc, static_cast<std::uint8_t>(c));
  return crc;
}

// Upper-casing is done on the UTF-8 text before conversion, so only what UpCase changes is
// affected.
std::int32_t RA(std::string_view name, bool forceUpper) {
  std::string b = ToCP437(forceUpper ? UpCase(name) : std::string(name));
  return static_cast<std::int32_t>(CRC32(b, 0xFFFFFFFFu));
}

std::int32_t Jam(std::string_view name) {
  std::string b = ToCP437(name);
  // Lower-cases only ASCII A to Z after conversion, so code page 437 letters keep their case.
  for (char& c : b)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  return static_cast<std::int32_t>(CRC32(b, 0xFFFFFFFFu));
}

}  // namespace quorvin::base
