#include "actions/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "actions/attach_out.h"
#include "base/text.h"
#include "bbs/areas.h"
#include "bbs/log.h"
#include "jam/jam_rw.h"
#include "mime/attach_build.h"
#include "mime/message_id.h"
#include "mime/rfc822.h"
#include "queue/queue.h"

namespace quorvin::actions {

namespace {

constexpr std::array<std::string_view, 7> kDroppedKludges = {"MSGID:", "CHRS:", "PID:",  "TID:",
                                                             "CODEPAGE:", "TZUTC:", "REPLY:"};

bool DroppedKludge(std::string_view kludge) {
  std::string up = base::UpCase(kludge);
  return std::any_of(kDroppedKludges.begin(), kDroppedKludges.end(),
                     [&](std::string_view k) { return up.compare(0, k.size(), k) == 0; });
}

// The value of a message's MSGID or REPLY: its subfield, else the first
// kludge line of that name ("MSGID: 2:280/1 1a2b3c4d").
std::string controlValue(const jam::Article& a, const std::string& sub, std::string_view kludge) {
  if (!sub.empty()) return sub;
  for (const auto& k : a.Kludges)
    if (mime::hasPrefixFold(k, kludge)) return base::Trim(std::string_view(k).substr(kludge.size()));
  return "";
}

}  // namespace

std::string composeScanMessage(const jam::Article& a, const std::string& emailHost, const bbs::Addr& aka,
                               const msgOrigin& origin) {
  std::string from = mime::oneLine(a.From);
  std::string sender = mime::MakeHostEmail(emailHost, from, aka);
  std::string idHost = mime::msgIdHost(emailHost, aka);
  std::string out;
  out.reserve(a.Body.size() + a.Body.size() / 32 + 512);
  out += "Date: " + mime::MakeNntpDate(a.Date) + "\r\n";
  // Both ids are checked msg-ids: no line break can reach the header.
  out += "Message-ID: " + mime::MakeMessageID(controlValue(a, a.MsgID, "MSGID:"), a.Num, origin.Area,
                                              origin.Created, idHost) + "\r\n";
  if (auto parent = mime::replyMessageID(controlValue(a, a.ReplyID, "REPLY:"), idHost)) {
    out += "In-Reply-To: " + *parent + "\r\n";
    out += "References: " + *parent + "\r\n";
  }
  out += "From: \"" + from + "\" <" + sender + ">\r\n";
  out += "To: " + mime::oneLine(a.To) + "\r\n";
  out += fmt::format("X-Mailer: {}\r\n", XMailer);
  out += "Subject: " + mime::oneLine(a.Subject) + "\r\n\r\n";
  for (const auto& k : a.Kludges)
    if (!DroppedKludge(k)) out += "(" + k + ")\r\n";
  out += mime::lfToCRLF(a.Body);
  return out;
}

Status ScanMsgArea(const bbs::GlobalCfg& g, std::int32_t areaNum, const std::string& outPath,
                   const std::string& emailHost) {
  auto areas = bbs::LoadAll(g);
  bbs::MessageArea area = bbs::FindArea(areas, static_cast<std::uint16_t>(areaNum));
  if (area.Name.empty()) return Ok();
  std::string group = bbs::FindTvk(bbs::LoadTvkMessages(g), area.AreaNum).GroupName;

  std::string base = jam::jamBase(area.JAMBase);
  // One reader walks the headers in large blocks; the text of a message is
  // read only when the message is to be sent.
  jam::Reader reader(base);
  jam::AreaStats stats = reader.Stats();
  if (stats.High <= 0) return Ok();
  bbs::Addr aka = bbs::AreaAka(g, area);
  msgOrigin origin{area.AreaNum, jam::jamCreated(base)};
  // The queue's end is found once; a damaged queue ends the scan before
  // anything is queued or flagged.
  auto out = queue::Appender::Open(outPath);
  if (!out) return Fail(out.error());

  std::int64_t first = stats.First <= 0 ? 1 : stats.First;
  std::vector<std::int64_t> wanted;
  for (const auto& h : reader.Headers())
    if (!(h.Attr & jam::jamSent) && h.Num >= first && h.Num <= stats.High) wanted.push_back(h.Num);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

  for (std::int64_t num : wanted) {
    auto h = reader.Find(num);
    if (!h || (h->Attr & jam::jamSent)) continue;
    auto art = reader.Read(*h);
    if (!art || art->Sent) continue;
    if (art->TextCut) {
      // The stored length reaches into what is not this message's text (or
      // beyond the file): it stays unsent until the base is repaired.
      bbs::Write(g, 0, '!',
                 fmt::format("Message {} in area {} not sent: its text runs past the end of {}.jdt", num,
                             area.AreaNum, base));
      continue;
    }

    std::string msg = composeScanMessage(*art, emailHost, aka, origin);
    if (art->FAttach && mime::isAttachDirSubject(art->Subject)) {
      if (!insideAttachRoot(g, art->Subject)) {
        bbs::Write(g, 0, '!',
                   fmt::format("Attach directory {} of message {} lies outside {}, sent without its files",
                               base::Quote(base::Trim(art->Subject)), num, attachRoot(g)));
      } else if (auto files = listAttachFiles(art->Subject); !files.empty()) {
        msg = mime::mimeAttachFiles(msg, files);
      }
    }
    // Queued whole first, flagged after: a run killed in between queues
    // this one message again next time, and none is ever flagged unqueued.
    // Both under the base's JAM lock, taken first: a base that another
    // program keeps locked ends the scan before the message is queued,
    // instead of leaving it queued but unflagged.
    auto held = jam::jamBaseLock::Take(base);
    if (!held) return Fail(held.error());
    if (auto s = out->Add(group, area.AreaNum, -1, msg, false); !s) return Fail(s.error());
    if (auto s = held->SetSent(num); !s) return s;
  }
  return Ok();
}

}  // namespace quorvin::actions
