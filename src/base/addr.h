// An FTN address: zone, net, node, point.
#pragma once

#include <cstdint>

namespace quorvin::base {

struct Addr {
  std::uint16_t Zone = 0, Net = 0, Node = 0, Point = 0;
  bool IsZero() const { return Zone == 0 && Net == 0 && Node == 0 && Point == 0; }
  bool operator==(const Addr&) const = default;
};

}  // namespace quorvin::base
