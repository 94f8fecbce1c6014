// Comparing texts whatever their line ends.
#pragma once

#include <string>
#include <string_view>

namespace quorvin::testing {

// The text with every line end (CR LF, CR, LF) made LF and the line ends at
// its end dropped.
std::string Lines(std::string_view s);

}  // namespace quorvin::testing
