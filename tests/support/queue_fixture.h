// Raw queue records, built byte by byte (not by the code under test), for
// queue files with any content, damaged ones included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvin::testing {

// One record: the 521-byte header with the given stored fields (the group
// name as its bytes, at most 100), then body exactly as given, whatever
// bodyLen says.
std::string QueueRecord(std::string_view group, std::int32_t bodyLen, std::string_view body,
                        std::int32_t articleNr = -1, std::int32_t areaNum = 0, std::int32_t attribute = 0,
                        std::int32_t timesSent = 0);

}  // namespace quorvin::testing
