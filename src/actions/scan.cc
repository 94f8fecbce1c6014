#include "actions/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>

#include "actions/attach_out.h"
#include "actions/nntp_date.h"
#include "base/text.h"
#include "bbs/areas.h"
#include "bbs/log.h"
#include "jam/jam_rw.h"
#include "base/crc.h"
#include "mime/bbs_charset.h"
#include "mime/header_out.h"
#include "mime/outgoing.h"
#include "mime/readable.h"
#include "mime/message_id.h"
#include "mime/rfc822.h"
#include "platform/fs.h"
#include "queue/queue.h"

namespace quorvin::actions {

namespace {

// Messages queued between two flushes of the queue, and their bytes: a
// flush costs a disk's round trip, so the scan flushes once a batch rather
// than once a message. A batch is also what a kill may leave queued but
// unflagged; it fits in what the next scan looks at (Appender::kRecent).
constexpr std::size_t kBatchMessages = 256;
constexpr std::size_t kBatchBytes = 16 << 20;
static_assert(kBatchMessages <= queue::Appender::kRecent);
// How much of a queued message the scan reads to find its Message-ID.
constexpr std::size_t kHeadBytes = 16 * 1024;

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

// The character set a message's text is in: the one its CHRS line names,
// else the BBS's.
std::string textCharset(const jam::Article& a, const mime::MailText& mode) {
  for (const auto& k : a.Kludges)
    if (mime::hasPrefixFold(k, "CHRS:"))
      if (std::string cs = mime::CharsetOfChrs(std::string_view(k).substr(5)); !cs.empty()) return cs;
  return mime::IconvName(mode.set);
}

bool atextOrBlank(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         std::string_view("!#$%&'*+/=^_`{|}~.-").find(c) != std::string_view::npos;
}

// The readable form of the whole message (see composeScanMessage).
std::string composeReadable(const jam::Article& a, const std::string& emailHost, const base::Addr& aka,
                            const msgOrigin& origin, const mime::MailText& mode,
                            const std::optional<std::string>& subject) {
  const std::string cs = textCharset(a, mode);
  auto text = [&](std::string_view bytes) { return mime::DecodeCharset(cs, bytes); };
  std::string from = base::Trim(mime::oneLine(text(a.From)));
  std::string sender = mime::MakeHostEmail(emailHost, asciiLocalName(from), aka);
  std::string idHost = mime::msgIdHost(emailHost, aka);

  std::string body;
  for (const auto& k : a.Kludges)
    if (!DroppedKludge(k)) body += "(" + text(k) + ")\n";
  body += text(a.Body);
  mime::TextBody tb = mime::EncodeTextBody(body);

  std::string out;
  out.reserve(tb.body.size() + 1024);
  out += mime::FoldedField("Date", MakeNntpDate(a.Date));
  out += mime::FoldedField("Message-ID", mime::MakeMessageID(controlValue(a, a.MsgID, "MSGID:"), a.Num, origin.Area,
                                                             origin.Created, idHost));
  if (auto parent = mime::replyMessageID(controlValue(a, a.ReplyID, "REPLY:"), idHost)) {
    out += mime::FoldedField("In-Reply-To", *parent);
    out += mime::FoldedField("References", *parent);
  }
  out += mime::FoldedField("From", mime::EncodePhrase(from) + " <" + sender + ">");
  out += mime::FoldedField("To", mime::EncodeAddressField(mime::oneLine(text(a.To))));
  out += mime::FoldedField("X-Mailer", XMailer);
  out += mime::FoldedField("Subject", mime::EncodeUnstructured(subject ? mime::oneLine(*subject)
                                                                        : mime::oneLine(text(a.Subject))));
  out += "MIME-Version: 1.0\r\n";
  out += mime::FoldedField("Content-Type", tb.contentType);
  out += mime::FoldedField("Content-Transfer-Encoding", tb.encoding);
  out += "\r\n";
  out += tb.body;
  return out;
}

}  // namespace

std::string asciiLocalName(std::string_view name) {
  if (mime::IsAscii(name)) return std::string(name);
  std::string ascii = mime::ToAsciiText(name);
  std::string out;
  for (char c : ascii) {
    if (!atextOrBlank(c)) continue;
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  bool letters = false;
  for (char c : out) letters = letters || std::isalnum(static_cast<unsigned char>(c));
  // A name with nothing to transliterate (a name in Japanese) still needs
  // an address of its own.
  if (!letters) return fmt::format("user{:08x}", base::CRC32(name, 0xFFFFFFFF) ^ 0xFFFFFFFF);
  return out;
}

std::string composeScanMessage(const jam::Article& a, const std::string& emailHost, const base::Addr& aka,
                               const msgOrigin& origin, const mime::MailText& mode,
                               const std::optional<std::string>& subject) {
  if (!mode.raw) return composeReadable(a, emailHost, aka, origin, mode, subject);
  std::string from = mime::oneLine(a.From);
  std::string sender = mime::MakeHostEmail(emailHost, from, aka);
  std::string idHost = mime::msgIdHost(emailHost, aka);
  std::string out;
  out.reserve(a.Body.size() + a.Body.size() / 32 + 512);
  out += "Date: " + MakeNntpDate(a.Date) + "\r\n";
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
  out += base::ToCRLF(a.Body, base::LineEnds::kLF);
  return out;
}

namespace {

struct scanCount {
  std::int64_t queued = 0;  // messages appended to the queue
  std::int64_t held = 0;    // unsent messages that stay unsent
};

Status scanArea(const bbs::GlobalCfg& g, std::int32_t areaNum, const std::string& outPath,
                const std::string& emailHost, const mime::MailText& mode, scanCount& count) {
  // A file the scan needs that exists but cannot be read ends the scan
  // before anything is queued.
  auto cannotRead = [&](const Error& e) -> Status {
    bbs::Write(g, 0, '!', fmt::format("Scan of area {} aborted: {}", areaNum, e.text()));
    return Fail(e);
  };
  auto areas = bbs::LoadAll(g);
  if (!areas) return cannotRead(areas.error());
  bbs::MessageArea area = bbs::FindArea(*areas, static_cast<std::uint16_t>(areaNum));
  if (area.Name.empty()) return Ok();
  auto tvks = bbs::LoadTvkMessages(g);
  if (!tvks) return cannotRead(tvks.error());
  std::string group = bbs::FindTvk(*tvks, area.AreaNum).GroupName;

  std::string base = jam::jamBase(area.JAMBase);
  // One reader walks the headers in large blocks and keeps only the unsent
  // ones; the text of a message is read only when it is to be sent.
  auto opened = jam::Reader::Open(base, [](const jam::MsgHeader& h) { return (h.Attr & jam::jamSent) == 0; });
  if (!opened) return cannotRead(opened.error());
  jam::Reader& reader = *opened;
  jam::AreaStats stats = reader.Stats();
  if (stats.High <= 0) return Ok();
  auto akaRead = bbs::AreaAka(g, area);
  if (!akaRead) return cannotRead(akaRead.error());
  bbs::Addr aka = *akaRead;
  auto created = jam::jamCreated(base);
  if (!created) return cannotRead(created.error());
  msgOrigin origin{area.AreaNum, *created};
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
  if (wanted.empty()) return Ok();

  // Messages a run that was killed or cut off (or whose flags a power cut
  // lost) queued but did not flag: they lie among the last records of the
  // queue, and get their flag without being queued again.
  std::set<std::string> queuedIds;
  auto heads = out->RecentHeads(kHeadBytes);
  if (!heads) return Fail(heads.error());
  for (const auto& head : *heads)
    if (std::string id = mime::UnfoldedHeaderValue("Message-ID:", head); !id.empty()) queuedIds.insert(id);

  // Messages are queued in batches: each batch is appended whole, the queue
  // flushed to disk, and only then are its messages flagged as sent (and
  // the flags of the batch before it flushed), all under the base's JAM
  // lock, taken before the batch's first message is queued: a base that
  // another program keeps locked ends the scan before a message is queued
  // instead of leaving it queued but unflagged. A run killed in a batch
  // leaves its messages queued and unflagged; the next scan finds them
  // above and flags them without queueing them again. No message is ever
  // flagged before it is on disk in the queue.
  jam::jamWriter writer;
  std::optional<jam::jamBaseLock> held;
  std::vector<jam::MsgHeader> pending;  // queued (or found queued), not yet flagged
  std::size_t pendingBytes = 0;
  bool flagged = false;  // flags written since the last flush of the base
  auto commit = [&]() -> Status {
    if (!pending.empty()) {
      if (Status s = out->Sync(); !s) return s;
      for (const jam::MsgHeader& h : pending)
        if (Status s = held->SetSent(h.Num, h); !s) return s;
      flagged = true;
    }
    pending.clear();
    pendingBytes = 0;
    held.reset();
    return Ok();
  };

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
      ++count.held;
      continue;
    }

    std::vector<std::string> files;
    if (art->FAttach && isAttachDirSubject(art->Subject)) {
      if (!insideAttachRoot(g, art->Subject)) {
        bbs::Write(g, 0, '!',
                   fmt::format("Attach directory {} of message {} lies outside {}, sent without its files",
                               base::Quote(base::Trim(art->Subject)), num, attachRoot(g)));
      } else {
        files = listAttachFiles(art->Subject);
      }
    }
    std::string msg;
    if (files.empty()) {
      msg = composeScanMessage(*art, emailHost, aka, origin, mode);
    } else if (mode.raw) {
      msg = attachFiles(composeScanMessage(*art, emailHost, aka, origin, mode), files);
    } else {
      // The subject that names the attach directory gives way to the file's
      // name (file names are UTF-8, or else in the BBS's set).
      std::optional<std::string> subject;
      if (base::Trim(art->Subject).empty() || isAttachDirSubject(art->Subject))
        subject = files.size() == 1 ? mime::GuessText(platform::BaseName(files[0]), mime::IconvName(mode.set))
                                    : std::string("File attach");
      msg = attachFiles(composeScanMessage(*art, emailHost, aka, origin, mode, subject), files, true);
    }
    if (!held) {
      // The flags of the batch before are flushed with this one's queue:
      // a power cut then loses the flags of one batch at most, whose
      // records the next scan finds at the end of the queue.
      auto lock = writer.Lock(base);
      if (!lock) return Fail(lock.error());
      if (flagged) {
        if (Status s = lock->Sync(); !s) return s;
        flagged = false;
      }
      held.emplace(std::move(*lock));
    }
    if (!queuedIds.contains(mime::UnfoldedHeaderValue("Message-ID:", msg))) {
      if (auto s = out->Add(group, area.AreaNum, -1, msg, false); !s) {
        // What was queued before it is flagged; this one stays unflagged.
        (void)commit();
        return Fail(s.error());
      }
      ++count.queued;
      pendingBytes += msg.size();
    }
    pending.push_back(*h);
    if (pending.size() >= kBatchMessages || pendingBytes >= kBatchBytes)
      if (Status s = commit(); !s) return s;
  }
  if (Status s = commit(); !s) return s;
  // The last batch's flags: on disk before the run says it is done.
  if (flagged) {
    auto lock = writer.Lock(base);
    if (!lock) return Fail(lock.error());
    return lock->Sync();
  }
  return Ok();
}

}  // namespace

Status ScanMsgArea(const bbs::GlobalCfg& g, std::int32_t areaNum, const std::string& outPath,
                   const std::string& emailHost, const mime::MailText& mode) {
  scanCount count;
  Status s = scanArea(g, areaNum, outPath, emailHost, mode, count);
  if (s)
    bbs::Write(g, 0, '>', fmt::format("Scan of area {}: queued {}, held back {}", areaNum, count.queued, count.held));
  return s;
}

}  // namespace quorvin::actions
