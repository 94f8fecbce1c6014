// The inbound queue (email_in.tvk) for the length of one collect run: the
// one place where the collect action and the forwarding rules append to it,
// and where what they appended is made durable before the server is told to
// delete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvin::actions {

class InboundQueue {
 public:
  explicit InboundQueue(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // Appends one incoming mail for `user` in `area` (the e-mail flag set).
  Status Add(std::string_view user, std::int32_t area, std::int32_t articleNr, std::string_view body);
  // Whether Add was called (whatever its outcome).
  bool written() const { return written_; }
  // Flushes the queue file and its directory to disk, so that messages may
  // be deleted on the server: a crash after this cannot lose what was
  // appended.
  Status Sync();

 private:
  std::string path_;
  bool written_ = false;
};

}  // namespace quorvin::actions
