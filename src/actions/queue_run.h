// The start that the post and the toss share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bbs/config.h"
#include "queue/queue.h"

namespace quorvin::actions {

// Says what the run does (a '>' log line and a console line, both `doing`),
// then opens the queue at path through its cursor. A queue without records
// says so (the console's "   (no articles to process)" and the log's
// "<done> completed, no articles processed") and gives no cursor; a damaged
// or unreadable queue is an error and nothing else is said.
Result<std::optional<queue::Cursor>> beginQueueRun(const bbs::GlobalCfg& g, const std::string& path,
                                                   std::string_view doing, std::string_view done);

}  // namespace quorvin::actions
