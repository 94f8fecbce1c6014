#include "actions/toss.h"

#include <fmt/format.h>

#include <optional>

#include "actions/attach_in.h"
#include "actions/attach_out.h"
#include "base/text.h"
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
      if (next <= body.size()) p.text = mime::normalizeCRLF(body.substr(next));
      return p;
    }
    if (inRefs && (l.front() == ' ' || l.front() == '\t')) {
      // A long id list is folded: the parent is the last id of its last line.
      if (std::string id = mime::lastReference(l); !id.empty()) p.reply = std::move(id);
      pos = next;
      continue;
    }
    inRefs = false;
    if (auto v = mime::firstField("From:", l)) {
      p.from = std::move(*v);
    } else if (auto v = mime::firstField("To:", l)) {
      p.to = std::move(*v);
    } else if (auto v = mime::firstField("Subject:", l)) {
      p.subj = std::move(*v);
    } else if (auto v = mime::firstField("Reply-To:", l)) {
      p.reply = std::move(*v);
    } else if (auto v = mime::firstField("Message-ID:", l)) {
      p.msgid = std::move(*v);
    } else if (auto v = mime::firstField("References:", l)) {
      if (p.reply.empty()) {
        p.reply = mime::lastReference(*v);
        inRefs = true;
      }
    } else if (auto v = mime::firstField("Date:", l)) {
      p.date = std::move(*v);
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

Status tossArticle(const bbs::GlobalCfg& g, const bbs::MessageArea& area, const queue::NewsArticle& art,
                   std::int32_t attachArea, const mime::MailText& mode) {
  // Header lines past the cap are cut before anything else looks at the
  // message: no copy of a hostile line is ever made on the way.
  std::string_view raw = mime::nulTrimView(art.Body);
  std::optional<std::string> capped = mime::capHeaderLines(raw);
  if (capped) raw = *capped;

  Result<InboundAttach> att = InboundAttach{};
  RFC822Parts p;
  int damaged = 0;
  if (mode.raw) {
    att = processInboundAttach(g, raw);
    if (!att) return Fail(att.error());
    p = splitRFC822(att->out);
    damaged = att->damagedParts;
  } else {
    mime::ReadableMail m = mime::ReadMail(raw);
    damaged = m.damagedParts;
    att = storeInboundAttach(g, std::move(m.files));
    if (!att) return Fail(att.error());
    p = readableParts(m);
  }
  if (damaged > 0)
    bbs::Write(g, 0, '!',
               fmt::format("Toss: {} part{} of the message for {} with a header that cannot be read, kept as "
                           "{} where there is a body",
                           damaged, damaged == 1 ? "" : "s", art.GroupName, damaged == 1 ? "a file" : "files"));

  // For mail, the recipient that collect chose wins over the To field.
  std::string to = art.Email() ? art.GroupName : p.to;
  if (to.empty()) to = "All";
  std::string subj = p.subj.empty() ? art.GroupName : p.subj;
  if (att->hasAtt && !att->attachDir.empty()) subj = att->attachDir;
  if (auto u = bbs::userbase::Search(g, to); u && !base::Trim(u->ForwardTo).empty()) to = u->ForwardTo;

  // Text fields in the BBS's set; the attachment directory is a path and
  // stays as the file system has it.
  auto bbsText = [&](std::string_view t) { return mode.raw ? std::string(t) : mime::ToBbsText(mode.set, t); };
  jam::Article a;
  a.From = p.from.empty() ? std::string(UnknownSender) : bbsText(p.from);
  a.To = bbsText(to);
  a.Subject = att->hasAtt && !att->attachDir.empty() ? std::move(subj) : bbsText(subj);
  a.Date = mime::parseNntpDate(p.date);
  a.MsgID = bbsText(stripAngles(p.msgid));
  a.ReplyID = bbsText(stripAngles(p.reply));
  if (!p.msgid.empty()) a.Kludges.push_back("MSGID: 0:0/0 " + a.MsgID);
  if (!p.reply.empty()) a.Kludges.push_back("REPLY: 0:0/0 " + a.ReplyID);
  if (!mode.raw) a.Kludges.push_back(mime::ChrsKludge(mode.set));
  a.Body = mode.raw ? std::move(p.text) : bbsText(p.text);
  a.Sent = true;
  a.Private = art.Email();
  a.FAttach = att->hasAtt;
  a.Attr = att->hasAtt ? TossAttrFAttach : TossAttr;

  if (auto n = jam::AppendMsg(jam::jamBase(area.JAMBase), a); !n) {
    // The record stays in the queue; its next toss stores the files again.
    removeInboundAttach(*att);
    return Fail(n.error());
  }
  storeInFileArea(g, attachArea, *att);
  return Ok();
}

Status ProcessNewArticles(const bbs::GlobalCfg& g, const std::string& path, const mime::MailText& mode) {
  bbs::Write(g, 0, '>', "Tossing articles into message base");
  Out(fmt::format(" {}Tossing articles into message base\n", "* "));
  // The records' headers first (a damaged queue fails here, before anything
  // is tossed), then one body at a time: memory holds one message, not the
  // queue.
  auto read = queue::readNewsHeaders(path);
  if (!read) return Fail(read.error());
  std::vector<queue::NewsArticle>& arts = read->arts;
  if (arts.empty()) {
    Out("   (no articles to process)\n");
    bbs::Write(g, 0, '>', "Tossing completed, no articles processed");
    return Ok();
  }

  const auto areas = bbs::LoadAll(g);
  const auto tvks = bbs::LoadTvkMessages(g);
  std::vector<queue::NewsArticle> kept;  // records that go back into the queue
  std::string prev;
  int inGroup = 0, total = 0;
  for (std::size_t i = 0; i < arts.size(); i++) {
    queue::NewsArticle& art = arts[i];
    if (art.Tossed()) continue;  // done by an earlier run
    auto body = queue::readNewsBody(path, read->offsets[i], art.BodyLen);
    if (!body) {
      // The queue changed under the run: it stays as it is.
      if (!prev.empty()) Out(fmt::format("{})\n", inGroup));
      bbs::Write(g, 0, '!',
                 fmt::format("Toss: could not read record #{} of {} ({})", i + 1, path, body.error().text()));
      return Fail(body.error());
    }
    art.Body = std::move(*body);
    const bbs::MessageArea* area = findArea(areas, art.AreaNum);
    if (!area) {
      kept.push_back(std::move(art));
      continue;
    }
    if (art.GroupName != prev) {
      if (!prev.empty()) Out(fmt::format("{})\n", inGroup));
      Out(fmt::format(" {}Processing mail from {} (#", "* ", art.GroupName));
      inGroup = 0;
      prev = art.GroupName;
    }
    std::int32_t attachArea = bbs::FindTvk(tvks, area->AreaNum).AttachArea;
    if (auto s = tossArticle(g, *area, art, attachArea, mode); !s) {
      bbs::Write(g, 0, '!', "Toss: " + s.error().text());
      kept.push_back(std::move(art));
    } else if (Status m = queue::MarkTossed(path, read->offsets[i]); !m) {
      // In the message base but not marked: the queue stays as it is, and
      // the next run tosses this record a second time (only this one: the
      // records before it carry their marks).
      Out(fmt::format("{})\n", inGroup + 1));
      bbs::Write(g, 0, '!',
                 fmt::format("Toss: could not mark record #{} (at offset {}) of {} as tossed ({})", i + 1,
                             read->offsets[i], path, m.error().text()));
      return Fail(Error::Wrap("inbound queue not marked: ", m.error()));
    } else {
      std::string().swap(art.Body);  // done with: its memory goes back
    }
    ++inGroup;
    ++total;
  }
  if (!prev.empty()) Out(fmt::format("{})\n", inGroup));  // none when every record was passed over
  bbs::Write(g, 0, '>', fmt::format("Tossing completed ({} articles processed)", total));
  Out(fmt::format("   ({} messages processed)\n", total));

  // What was not tossed goes back, in its order; the queue goes only when
  // nothing is left. Should that fail, the queue stays as it was and its
  // records are tossed again by the next run.
  arts.clear();
  Status s = kept.empty() ? platform::Remove(path) : queue::rewriteNewsFile(path, kept);
  if (!s && !(kept.empty() && s.error().is_not_found())) {
    bbs::Write(g, 0, '!', "Toss: inbound queue not cleared: " + s.error().text());
    return Fail(Error::Wrap("inbound queue not cleared: ", s.error()));
  }
  removeDszLogFile(attachRoot(g));
  return Ok();
}

}  // namespace quorvin::actions
