#include "actions/inbound.h"

#include "platform/fs.h"
#include "queue/queue.h"

namespace quorvin::actions {

Status queueInbound(std::string_view inPath, std::string_view user, std::int32_t area, std::int32_t articleNr,
                    std::string_view body) {
  return queue::AddMsgToBase(inPath, user, area, articleNr, body, true);
}

Status syncInbound(std::string_view inPath) {
  auto f = platform::File::Open(inPath, platform::File::kRead);
  if (!f) return Fail(f.error());
  if (Status s = f->Sync(); !s) return s;
  if (Status s = f->Close(); !s) return s;
  // The file may have been created by this run: its name must last too.
  return platform::SyncDir(platform::DirName(inPath));
}

}  // namespace quorvin::actions
