// Writing incoming mail into the inbound queue (email_in.tvk): the one place
// where the collect action and the forwarding rules append to it, and where
// what they appended is made durable before the server is told to delete.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace quorvin::actions {

// Appends one incoming mail for `user` in `area` (the e-mail flag set).
Status queueInbound(std::string_view inPath, std::string_view user, std::int32_t area, std::int32_t articleNr,
                    std::string_view body);
// Flushes the queue file to disk, so that a message may be deleted on the
// server: a crash after this point cannot lose what was appended.
Status syncInbound(std::string_view inPath);

}  // namespace quorvin::actions
