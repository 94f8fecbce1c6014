// The inbound queue (email_in.tvk) for the length of one collect run: the
// one place where the collect action and the forwarding rules append to it,
// and where what they appended is made durable before the server is told to
// delete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "queue/queue.h"

namespace quorvin::actions {

class InboundQueue {
 public:
  // Finds the end of the queue once (a missing file is an empty queue).
  // Fails when the queue is damaged or cannot be read: then nothing may be
  // collected into it.
  static Result<InboundQueue> Open(std::string path);

  const std::string& path() const { return path_; }
  // Appends one incoming mail for `user` in `area` (the e-mail flag set):
  // one whole record, or nothing. Gives where the record went and the CRC
  // of its bytes.
  Result<queue::StoredRecord> Add(std::string_view user, std::int32_t area, std::int32_t articleNr,
                                  std::string_view body);
  // Whether Add was called (whatever its outcome).
  bool written() const { return written_; }
  // How many records Add appended, and the last of them (when any): what
  // the routing of one message stored is what these say after it.
  std::uint64_t added() const { return added_; }
  const queue::StoredRecord& last() const { return last_; }
  // Flushes the queue file and its directory to disk, so that messages may
  // be deleted on the server: a crash after this cannot lose what was
  // appended.
  Status Sync();

 private:
  InboundQueue(std::string path, queue::Appender out) : path_(std::move(path)), out_(std::move(out)) {}
  std::string path_;
  queue::Appender out_;
  bool written_ = false;
  std::uint64_t added_ = 0;
  queue::StoredRecord last_;
};

}  // namespace quorvin::actions
