/*
 * Announces a queue run on the console and in the log, then opens the queue's cursor. An empty
 * queue is reported and yields no cursor rather than an error.
 */
#include "actions/queue_run.h"

#include <fmt/format.h>

#include "bbs/log.h"
#include "platform/system.h"

namespace quorvin::actions {

Result<std::optional<queue::Cursor>> beginQueueRun(const bbs::GlobalCfg& g, const std::string& path,
                                                   std::string_view doing, std::string_view done) {
  bbs::Write(g, 0, '>', std::string(doing));
  platform::Out(fmt::format(" * {}\n", doing));
  auto q = queue::Cursor::Open(path);
  if (!q) return Fail(q.error());
  // Callers must check both layers: an error means unreadable, and an empty optional means nothing
  // to do.
  if (q->size() == 0) {
    platform::Out("   (no articles to process)\n");
    bbs::Write(g, 0, '>', fmt::format("{} completed, no articles processed", done));
    return std::optional<queue::Cursor>();
  }
  return std::optional<queue::Cursor>(std::move(*q));
}

}  // namespace quorvin::actions
