#include "actions/toss.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "actions/attach_in.h"
#include "actions/attach_out.h"
#include "actions/nntp_date.h"
#include "actions/queue_run.h"
#include "base/crc.h"
#include "base/text.h"
#include "bbs/files.h"
#include "bbs/log.h"
#include "bbs/userbase.h"
#include "jam/jam.h"
#include "jam/jam_rw.h"
#include "mime/bbs_charset.h"
#include "mime/mime.h"
#include "mime/readable.h"
#include "mime/rfc822.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace quorvin::actions {

using platform::Out;

namespace {

// Records tossed between two flushes to disk, and their bytes: a flush
// costs a disk's round trip, so the toss makes one a batch rather than one a
// record. A batch is also what a run cut off may leave in the bases
// unmarked; it fits in what the next run looks at (kRecentMessages).
constexpr std::size_t kBatchMessages = 256;
constexpr std::size_t kBatchBytes = 64 << 20;
constexpr std::size_t kRecentMessages = 512;
static_assert(kBatchMessages <= kRecentMessages);

// s without every '<' and '>' at either end.
std::string stripAngles(std::string_view s) {
  std::size_t b = s.find_first_not_of("<>");
  if (b == std::string_view::npos) return "";
  std::size_t e = s.find_last_not_of("<>");
  return std::string(s.substr(b, e - b + 1));
}

// The first area of that number (taken modulo 65536), or null.
const bbs::MessageArea* findArea(const std::vector<bbs::MessageArea>& areas, std::int32_t num) {
  auto want = static_cast<std::uint16_t>(static_cast<std::uint32_t>(num) & 0xFFFF);
  for (const auto& a : areas)
    if (a.AreaNum == want) return &a;
  return nullptr;
}

}  // namespace

RFC822Parts splitRFC822(std::string_view body) {
  RFC822Parts p;
  body = std::string_view(body.data(), body.find_last_not_of('\0') + 1);  // npos + 1 == 0
  // Header lines up to the first empty one; CR LF, a lone CR and a lone LF
  // each end a line. The end of the text counts as one more (empty) line.
  std::size_t pos = 0;
  bool inRefs = false;  // on the lines of the References field that gave reply
  while (pos < body.size()) {
    std::size_t e = body.find_first_of("\r\n", pos);
    if (e == std::string_view::npos) e = body.size();
    std::string_view l = body.substr(pos, e - pos);
    std::size_t next = e + (body.compare(e, 2, "\r\n") == 0 ? 2 : 1);
    if (l.empty()) {
      // The text: every line after the empty one, each line end made CR LF.
      if (next <= body.size()) p.text = base::ToCRLF(body.substr(next), base::LineEnds::kAny);
      return p;
    }
    if (inRefs && (l.front() == ' ' || l.front() == '\t')) {
      // A long id list is folded: the parent is the last id of its last line.
      if (std::string id = mime::lastReference(l); !id.empty()) p.reply = std::move(id);
      pos = next;
      continue;
    }
    inRefs = false;
    if (auto from = mime::firstField("From:", l)) {
      p.from = std::move(*from);
    } else if (auto to = mime::firstField("To:", l)) {
      p.to = std::move(*to);
    } else if (auto subj = mime::firstField("Subject:", l)) {
      p.subj = std::move(*subj);
    } else if (auto reply = mime::firstField("Reply-To:", l)) {
      p.reply = std::move(*reply);
    } else if (auto msgid = mime::firstField("Message-ID:", l)) {
      p.msgid = std::move(*msgid);
    } else if (auto refs = mime::firstField("References:", l)) {
      if (p.reply.empty()) {
        p.reply = mime::lastReference(*refs);
        inRefs = true;
      }
    } else if (auto date = mime::firstField("Date:", l)) {
      p.date = std::move(*date);
    }
    pos = next;
  }
  return p;
}

RFC822Parts readableParts(const mime::ReadableMail& m) {
  RFC822Parts p;
  // The same choice of fields as splitRFC822, over the unfolded fields.
  for (const auto& [name, value] : m.header.fields()) {
    std::string v = mime::HeaderText(value);
    if (base::EqualFold(name, "From")) {
      p.from = std::move(v);
    } else if (base::EqualFold(name, "To")) {
      p.to = std::move(v);
    } else if (base::EqualFold(name, "Subject")) {
      p.subj = std::move(v);
    } else if (base::EqualFold(name, "Reply-To")) {
      p.reply = std::move(v);
    } else if (base::EqualFold(name, "Message-ID")) {
      p.msgid = std::move(v);
    } else if (base::EqualFold(name, "References")) {
      if (p.reply.empty()) p.reply = mime::lastReference(v);
    } else if (base::EqualFold(name, "Date")) {
      p.date = std::move(v);
    }
  }
  p.text = m.text;
  return p;
}

std::string tossKey(const jam::Article& a) {
  std::string body;
  body.reserve(a.Body.size());
  for (std::size_t i = 0; i < a.Body.size(); ++i) {
    if (a.Body[i] == '\r') {
      body += '\n';
      if (i + 1 < a.Body.size() && a.Body[i + 1] == '\n') ++i;
    } else {
      body += a.Body[i];
    }
  }
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{:08x}", a.MsgID, a.From, a.To, a.Date, base::CRC32(body, 0xFFFFFFFFu));
}

Result<std::unordered_set<std::string>> recentTossKeys(std::string_view base) {
  auto recent = jam::jamRecentMessages(base, kRecentMessages);
  if (!recent) return Fail(recent.error());
  std::unordered_set<std::string> keys;
  for (const auto& a : *recent) keys.insert(tossKey(a));
  return keys;
}

Result<tossOutcome> tossArticle(const bbs::GlobalCfg& g, const bbs::MessageArea& area, const queue::NewsArticle& art,
                                std::int32_t attachArea, const mime::MailText& mode,
                                const std::unordered_set<std::string>& already, jam::jamWriter& writer,
                                bbs::userbase::UserBase& users) {
  // Header lines past the cap are cut before anything else looks at the
  // message: no copy of a hostile line is ever made on the way.
  std::string_view raw = mime::nulTrimView(art.Body);
  std::optional<std::string> capped = mime::capHeaderLines(raw);
  if (capped) raw = *capped;

  std::vector<mime::mimeFile> files;
  RFC822Parts p;
  int damaged = 0;
  if (mode.raw) {
    // A message from which no file is taken is tossed as it was received.
    mime::ParsedMIME parsed = mime::parseMIME(raw);
    p = splitRFC822(parsed.files.empty() ? raw : std::string_view(parsed.out));
    files = std::move(parsed.files);
    damaged = parsed.damagedParts;
  } else {
    mime::ReadableMail m = mime::ReadMail(raw);
    damaged = m.damagedParts;
    p = readableParts(m);
    files = std::move(m.files);
  }
  // For mail, the recipient that collect chose wins over the To field.
  std::string to = art.Email() ? art.GroupName : p.to;
  if (to.empty()) to = "All";
  std::string subj = p.subj.empty() ? art.GroupName : p.subj;
  auto user = users.Search(to);
  if (!user) return Fail(user.error());
  if (*user && !base::Trim((*user)->ForwardTo).empty()) to = (*user)->ForwardTo;

  // Text fields in the BBS's set; the attachment directory is a path and
  // stays as the file system has it.
  auto bbsText = [&](std::string_view t) { return mode.raw ? std::string(t) : mime::ToBbsText(mode.set, t); };
  jam::Article a;
  a.From = p.from.empty() ? std::string(UnknownSender) : bbsText(p.from);
  a.To = bbsText(to);
  a.Subject = bbsText(subj);
  a.Date = parseNntpDate(p.date);
  a.MsgID = bbsText(stripAngles(p.msgid));
  a.ReplyID = bbsText(stripAngles(p.reply));
  if (!p.msgid.empty()) a.Kludges.push_back("MSGID: 0:0/0 " + a.MsgID);
  if (!p.reply.empty()) a.Kludges.push_back("REPLY: 0:0/0 " + a.ReplyID);
  if (!mode.raw) a.Kludges.push_back(mime::ChrsKludge(mode.set));
  a.Body = mode.raw ? std::move(p.text) : bbsText(p.text);
  a.Sent = true;
  a.Private = art.Email();
  // Already in the message base: appended by a run that ended before it
  // could mark the record (a kill, or a power cut that lost the mark). Only
  // a message with a date of its own can be told apart from another one
  // with the same text (a script's mails may differ in nothing else); one
  // without (dated now) is never taken for one tossed before.
  tossOutcome out;
  out.keyed = !p.date.empty() && a.Date != platform::Now();
  if (out.keyed && already.contains(tossKey(a))) return out;

  if (damaged > 0)
    bbs::Write(g, 0, '!',
               fmt::format("Toss: {} part{} of the message for {} with a header that cannot be read, kept as "
                           "{} where there is a body",
                           damaged, damaged == 1 ? "" : "s", art.GroupName, damaged == 1 ? "a file" : "files"));

  auto att = storeInboundAttach(g, std::move(files));
  if (!att) return Fail(att.error());
  if (att->hasAtt && !att->attachDir.empty()) a.Subject = att->attachDir;
  a.FAttach = att->hasAtt;
  a.Attr = att->hasAtt ? TossAttrFAttach : TossAttr;

  if (auto n = writer.Append(jam::jamBase(area.JAMBase), a); !n) {
    // The record stays in the queue; its next toss stores the files again.
    removeInboundAttach(*att);
    return Fail(n.error());
  }
  // The file area holds a second copy: the message is tossed without it.
  if (Status s = storeInFileArea(g, attachArea, *att); !s) bbs::Write(g, 0, '!', s.error().text());
  out.tossed = true;
  out.hadFiles = att->hasAtt;
  return out;
}

Status tossArticle(const bbs::GlobalCfg& g, const bbs::MessageArea& area, const queue::NewsArticle& art,
                   std::int32_t attachArea, const mime::MailText& mode) {
  jam::jamWriter writer;
  bbs::userbase::UserBase users(g);
  auto r = tossArticle(g, area, art, attachArea, mode, {}, writer, users);
  if (!r) return Fail(r.error());
  return Ok();
}

Status ProcessNewArticles(const bbs::GlobalCfg& g, const std::string& path, const mime::MailText& mode) {
  // The records' headers first (a damaged queue fails here, before anything
  // is tossed), then one body at a time: memory holds one message, not the
  // queue.
  auto opened = beginQueueRun(g, path, "Tossing articles into message base", "Tossing");
  if (!opened) return Fail(opened.error());
  if (!*opened) return Ok();
  queue::Cursor* q = &**opened;

  // Without the areas no record can be tossed: the queue stays as it is.
  auto areasRead = bbs::LoadAll(g);
  auto tvksRead = areasRead ? bbs::LoadTvkMessages(g) : Fail(areasRead.error());
  if (!tvksRead) {
    bbs::Write(g, 0, '!', "Toss: " + tvksRead.error().text());
    return Fail(tvksRead.error());
  }
  const auto& areas = *areasRead;
  const auto& tvks = *tvksRead;
  std::string prev;
  int inGroup = 0, total = 0, tossed = 0, kept = 0;
  std::set<std::int32_t> unknownAreas;
  // One writer for the run: each base is counted once, however many
  // messages it receives. The user base is read once too, and looked at
  // again for each message (a change counts from the next one on).
  jam::jamWriter writer;
  bbs::userbase::UserBase users(g);

  // Durable before done: records are tossed in batches, and a batch's
  // records are marked in the queue only once what they wrote (the message
  // bases, the attachment files, the directories that name them) is on
  // disk. One flush of each file system a batch wrote to makes it so; it
  // also makes the marks of the batch before durable, so a power cut can
  // take away the marks of one batch at most. A record whose message is in
  // its base already (appended by a run that ended before it could mark
  // the record) is found among the base's last messages and only marked.
  std::size_t batchMessages = 0;  // tossed since the last flush
  std::size_t batchBytes = 0;
  std::set<std::string> touched = {platform::DirName(path)};  // directories written to
  std::unordered_map<std::string, std::unordered_set<std::string>> inBase;  // by base: keys of its last messages
  std::unordered_map<std::int32_t, std::string> fileAreaDir;
  auto commit = [&]() -> Status {
    if (batchMessages == 0) return Ok();
    if (Status s = platform::SyncFileSystems({touched.begin(), touched.end()}); !s) {
      if (!prev.empty()) Out(fmt::format("{})\n", inGroup));
      bbs::Write(g, 0, '!', fmt::format("Toss: could not flush what was tossed to disk, {} records not marked ({})",
                                        batchMessages, s.error().text()));
      return Fail(Error::Wrap("tossed messages not flushed: ", s.error()));
    }
    if (Status m = q->Commit(); !m) {
      // In the message base but not marked: the queue stays as it is, and
      // the next run finds these records' messages in their bases.
      if (!prev.empty()) Out(fmt::format("{})\n", inGroup));
      bbs::Write(g, 0, '!',
                 fmt::format("Toss: could not mark record #{} (at offset {}) of {} as tossed ({})",
                             q->failedMark().index + 1, q->failedMark().offset, path, m.error().text()));
      return Fail(Error::Wrap("inbound queue not marked: ", m.error()));
    }
    batchMessages = 0;
    batchBytes = 0;
    return Ok();
  };

  while (const queue::NewsArticle* h = q->Next()) {
    if (h->Tossed()) continue;  // done by an earlier run
    auto body = q->Body();
    if (!body) {
      // The queue changed under the run: it stays as it is (what was
      // tossed is marked first).
      Status c = commit();
      if (!prev.empty() && c) Out(fmt::format("{})\n", inGroup));
      bbs::Write(g, 0, '!',
                 fmt::format("Toss: could not read record #{} of {} ({})", q->index() + 1, path, body.error().text()));
      return Fail(body.error());
    }
    queue::NewsArticle art = *h;
    art.Body = std::move(*body);
    const bbs::MessageArea* area = findArea(areas, art.AreaNum);
    if (!area) {
      // Said once an area a run: the record waits for the area to exist.
      if (unknownAreas.insert(art.AreaNum).second)
        bbs::Write(g, 0, '!',
                   fmt::format("Toss: mail for {} is kept in {}: message area {} is not in {}", art.GroupName, path,
                               art.AreaNum, platform::NativePath(bbs::AreasPath(g))));
      ++kept;
      q->Keep();
      continue;
    }
    if (art.GroupName != prev) {
      if (!prev.empty()) Out(fmt::format("{})\n", inGroup));
      Out(fmt::format(" {}Processing mail from {} (#", "* ", art.GroupName));
      inGroup = 0;
      prev = art.GroupName;
    }
    std::int32_t attachArea = bbs::FindTvk(tvks, area->AreaNum).AttachArea;
    const std::string base = jam::jamBase(area->JAMBase);
    auto known = inBase.find(base);
    Result<std::unordered_set<std::string>> keys = std::unordered_set<std::string>();
    if (known == inBase.end()) {
      keys = recentTossKeys(base);
      if (keys) known = inBase.emplace(base, std::move(*keys)).first;
    }
    touched.insert(platform::DirName(base));
    bool mustCommit = false;
    // A base that cannot be read fails its records as a failed toss does.
    users.Recheck();
    if (auto r = keys ? tossArticle(g, *area, art, attachArea, mode, known->second, writer, users)
                      : Fail(keys.error());
        !r) {
      bbs::Write(g, 0, '!', "Toss: " + r.error().text());
      ++kept;
      q->Keep();
    } else {
      mustCommit = !r->keyed;
      if (r->hadFiles) {
        // Where its files went: the attachment root and the file area.
        touched.insert(attachRoot(g));
        if (attachArea > 0) {
          auto dir = fileAreaDir.find(attachArea);
          if (dir == fileAreaDir.end()) {
            // An unreadable FILES.RA was reported when the files were stored.
            auto fileAreas = bbs::files::LoadAll(g);
            auto fa = fileAreas ? bbs::files::FindArea(*fileAreas, attachArea) : std::nullopt;
            dir = fileAreaDir.emplace(attachArea, fa ? fa->FilePath : std::string()).first;
          }
          if (!base::Trim(dir->second).empty()) touched.insert(dir->second);
        }
      }
      batchBytes += art.Body.size();
      ++batchMessages;
      ++tossed;
      q->MarkDone();
    }
    ++inGroup;
    ++total;
    // A message that the next run could not find in its base (no key) is
    // marked at once, so a run cut off repeats at most that one.
    if (batchMessages >= kBatchMessages || batchBytes >= kBatchBytes || mustCommit)
      if (Status c = commit(); !c) return c;
  }
  if (Status c = commit(); !c) return c;
  if (!prev.empty()) Out(fmt::format("{})\n", inGroup));  // none when every record was passed over
  bbs::Write(g, 0, '>', fmt::format("Tossing completed ({} articles processed)", total));
  Out(fmt::format("   ({} messages processed)\n", total));

  // What was not tossed goes back, in its order; the queue goes only when
  // nothing is left. Should that fail, the queue stays as it was and its
  // records are tossed again by the next run.
  if (Status s = q->Finish(); !s) {
    bbs::Write(g, 0, '!', "Toss: inbound queue not cleared: " + s.error().text());
    return Fail(Error::Wrap("inbound queue not cleared: ", s.error()));
  }
  removeDszLogFile(attachRoot(g));
  bbs::Write(g, 0, '>', fmt::format("Toss: tossed {}, kept {}", tossed, kept));
  return Ok();
}

}  // namespace quorvin::actions
