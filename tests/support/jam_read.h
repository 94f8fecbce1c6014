// The JAM readers for bases that a test made and expects to be readable: a
// read error is no outcome such a test asserts on, so it throws (and fails
// the test with the error's text) instead of being passed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "jam/jam.h"

namespace quorvin::testing {

jam::Reader OpenReader(std::string_view base);
jam::AreaStats StatsOf(std::string_view base);
std::optional<jam::Article> ReadMsgOf(std::string_view base, std::int64_t num);

}  // namespace quorvin::testing
