/*
 * Wraps a queue appender for one path: Add appends a record and tallies successes and the last
 * stored record, and Sync reopens the file to flush it, then flushes its directory.
 */
#include "actions/inbound.h"

#include "platform/fs.h"

namespace quorvin::actions {

Result<InboundQueue> InboundQueue::Open(std::string path) {
  auto out = queue::Appender::Open(path);
  if (!out) return Fail(out.error());
  return InboundQueue(std::move(path), std::move(*out));
}

Result<queue::StoredRecord> InboundQueue::Add(std::string_view user, std::int32_t area, std::int32_t articleNr,
                                              std::string_view body) {
  // Set before appending, so a failed append still counts as written.
  written_ = true;
  auto r = out_.Add(user, area, articleNr, body, true);
  if (r) {
    added_++;
    last_ = *r;
  }
  return r;
}

Status InboundQueue::Sync() {
  auto f = platform::File::Open(path_, platform::File::kRead);
  if (!f) return Fail(f.error());
  if (Status s = f->Sync(); !s) return s;
  if (Status s = f->Close(); !s) return s;
  // The file may have been created by this run: its name must last too.
  return platform::SyncDir(platform::DirName(path_));
}

}  // namespace quorvin::actions
