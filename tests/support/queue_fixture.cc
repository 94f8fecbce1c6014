/*
 * Builds a zeroed 521-byte header, puts the group name's length byte at 0 and up to 100 name bytes
 * after it, writes five little-endian 32-bit fields from offset 101 on, then appends body
 * unchanged.
 */
#include "support/queue_fixture.h"

#include <algorithm>

namespace quorvin::testing {
namespace {

void put32(std::string& b, std::size_t off, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

}  // namespace

std::string QueueRecord(std::string_view group, std::int32_t bodyLen, std::string_view body,
                        std::int32_t articleNr, std::int32_t areaNum, std::int32_t attribute,
                        std::int32_t timesSent) {
  std::string h(521, '\0');
  std::size_t n = std::min<std::size_t>(group.size(), 100);
  h[0] = static_cast<char>(n);
  h.replace(1, n, group.substr(0, n));
  put32(h, 101, articleNr);
  put32(h, 105, areaNum);
  put32(h, 109, bodyLen);
  put32(h, 113, attribute);
  put32(h, 117, timesSent);
  return h + std::string(body);
}

}  // namespace quorvin::testing
