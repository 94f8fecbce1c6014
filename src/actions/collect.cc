#include "actions/collect.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "actions/fwd.h"
#include "actions/inbound.h"
#include "actions/uid_journal.h"
#include "base/text.h"
#include "bbs/log.h"
#include "mime/readable.h"
#include "mime/rfc822.h"
#include "platform/system.h"

namespace quorvin::actions {

namespace {

using platform::Out;

// How many messages a pipelining server is asked for ahead of the one
// being stored.
constexpr std::int64_t kRetrWindow = 16;

// The five lines put in front of a message for the bounce user.
std::vector<std::string> bounceNotice(std::string_view originallyTo) {
  platform::LocalTm t = platform::ToLocal(platform::Now());
  return {
      "** Quorvin v0.11.b1-kx.",
      fmt::format("** Message forwarded at {:02}:{:02}:{:02} - {:02}-{:02}-{:04}", t.tm.tm_hour, t.tm.tm_min,
                  t.tm.tm_sec, t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_year + 1900),
      "** Message originally to: " + std::string(originallyTo),
      "** Forward reason: Unknown username",
      "",
  };
}

void take(inboundRoute& r, const fwdOutcome& f) {
  if (f.failed && !r.failed) r.failed = f.failed;
}

// Messages by number: the id under which each may be journalled, and the
// numbers an earlier run stored. Both come from the server's listing, which
// has a bound of its own; the count STAT claims sizes nothing.
using uidsByNumber = std::map<std::int64_t, std::string>;
using numberSet = std::set<std::int64_t>;

// The ids of the messages that an earlier run stored (still journalled).
std::set<std::string> keptFromEarlier(const numberSet& stored, const uidsByNumber& uidOf) {
  std::set<std::string> keep;
  for (std::int64_t nr : stored) keep.insert(uidOf.at(nr));
  return keep;
}

// Reads the journal of this account against the server's unique ids (of
// messages 1 to n). Puts in `stored` the messages an earlier run stored,
// and in uidOf the id under which each message may be journalled. The
// journal then holds only ids still on the server. Without a journal (the
// journal unreadable or not replaceable) collect is at least once, as
// without UIDL.
std::optional<uidJournal> openJournal(const bbs::GlobalCfg& g, const MailerOptions& o,
                                      const std::vector<net::pop3Client::Uid>& list, const std::string& queuePath,
                                      std::int64_t n, uidsByNumber& uidOf, numberSet& stored) {
  auto j = uidJournal::Load(uidJournalPath(queuePath), o.POP3.Host, o.POP3.Port, o.POP3User);
  if (!j) {
    bbs::Write(g, 0, '!', fmt::format("Could not read the UID journal ({})", j.error().text()));
    return std::nullopt;
  }
  if (j->damaged())
    bbs::Write(g, 0, '!', fmt::format("UID journal {} is damaged, ignored and replaced", j->path()));
  // A line counts only while its record is in the queue byte for byte: a
  // power cut may have kept the line and lost the record.
  if (std::size_t lost = j->Verify(queuePath))
    bbs::Write(g, 0, '!',
               fmt::format("UID journal {}: {} entries without their queue record, collected again", j->path(), lost));
  // An id the server gives twice, a number it gives twice, and a number
  // outside 1 to n name no message for sure: such messages are not
  // journalled.
  std::map<std::string, int> seen;
  std::map<std::int64_t, int> numbered;
  for (const auto& u : list) {
    seen[u.uid]++;
    numbered[u.nr]++;
  }
  for (const auto& u : list)
    if (u.nr >= 1 && u.nr <= n && seen[u.uid] == 1 && numbered[u.nr] == 1 && uidStorable(u.uid)) uidOf[u.nr] = u.uid;
  std::set<std::string> keep;
  for (const auto& [nr, id] : uidOf) {
    if (j->mine().count(id)) {
      stored.insert(nr);
      keep.insert(id);
    }
  }
  // Ids of messages no longer on the server are forgotten; a torn or
  // damaged file is replaced before anything is appended to it.
  if (Status s = j->Keep(keep); !s) {
    bbs::Write(g, 0, '!', fmt::format("Could not write {} ({})", j->path(), s.error().text()));
    // The old file still names what is deleted now; nothing is added to it.
    for (auto it = uidOf.begin(); it != uidOf.end();) it = stored.count(it->first) ? std::next(it) : uidOf.erase(it);
    return std::nullopt;
  }
  return std::move(*j);
}

}  // namespace

inboundRoute routeInbound(const bbs::GlobalCfg& g, const MailerOptions& o, std::string_view body,
                          InboundQueue& in) {
  // The recipient as a reader sees it: the field unfolded, its encoded
  // words decoded.
  const std::string address = mime::ExtractToNameDecoded(body, true, "To:");
  const std::string display = mime::ExtractToNameDecoded(body, false, "To:");
  inboundRoute r;
  if (tryLeaveOnServer(g, body)) {
    r.user = address;
    r.leave = true;
    return r;
  }
  for (const std::string* name : {&address, &display}) {
    if (knownUser(g, *name)) {
      r.user = *name;
      r.post = true;
      return r;
    }
  }
  for (const std::string* name : {&address, &display}) {
    if (fwdOutcome f = tryAliases(g, *name, body, o.MsgArea, in); f.matched) {
      take(r, f);
      return r;
    }
  }
  if (fwdOutcome f = tryAlternateField(g, body, o.MsgArea, in); f.matched) {
    take(r, f);
    return r;
  }
  if (!o.TrashBounces) {
    r.nowhere = true;
    return r;
  }
  r.noticed = mime::prependLines(body, bounceNotice(display.empty() ? address : display));
  r.user = o.BounceName;
  r.post = !o.BounceName.empty();
  r.nowhere = !r.post;
  return r;
}

Status collectPOP3(const bbs::GlobalCfg& g, const MailerOptions& o, const net::Pop3Timeouts& timeouts) {
  // A damaged queue is left alone, and nothing is fetched for it.
  auto opened_in = InboundQueue::Open(bbs::EmailInPath(g));
  if (!opened_in) return Fail(opened_in.error());
  InboundQueue& in = *opened_in;
  Out(fmt::format(" {}Connecting to {},", "* ", o.POP3.Addr()));
  auto opened = net::newPOP3(o.POP3, o.POP3User, o.POP3Pass, o.InsecureTLS, timeouts, o.AllowPlaintextAuth);
  if (!opened) {
    Out(" failed.\n");
    bbs::Write(g, 0, '!', fmt::format("POP3 server ({}), session failed ({}), aborting.", o.POP3.Host,
                                      opened.error().text()));
    return Fail(opened.error());
  }
  net::pop3Client& cli = *opened;
  // QUIT on every way out; the normal end below closes it itself.
  struct Closer {
    net::pop3Client& c;
    ~Closer() { c.Close(); }
  } closer{cli};

  if (Status s = cli.Logon(); !s) {
    Out(" failed.\n");
    if (s.error().is_login_refused())
      bbs::Write(g, 0, '!', "POP3 server (" + o.POP3.Host + "), refused authentication, aborting.");
    else
      bbs::Write(g, 0, '!', fmt::format("POP3 server ({}), log-on failed ({}), aborting.", o.POP3.Host,
                                        s.error().text()));
    return s;
  }
  Out(" success!\n");

  // The session ended under the run (the connection broke, a deadline or a
  // bound of the dialogue was passed): what was stored stays stored and is
  // flushed, the UID journal keeps what it holds, and without QUIT the
  // server deletes nothing. The run fails.
  bool progress = false;  // the "Retrieving message #" line is open
  auto ended = [&](const Error& why, std::string_view when) -> Status {
    if (progress) Out("\n");
    bbs::Write(g, 0, '!', fmt::format("POP3 session with {} ended {} ({}), nothing deleted on the server",
                                      o.POP3.Host, when, why.text()));
    if (in.written()) {
      if (Status s = in.Sync(); !s)
        bbs::Write(g, 0, '!', fmt::format("Could not flush {} ({})", in.path(), s.error().text()));
    }
    cli.Abandon();
    return Fail(Error::Wrap(fmt::format("POP3 session ended {}: ", when), why));
  };

  auto st = cli.Stat();
  if (!st) return cli.connected() ? Fail(st.error()) : ended(st.error(), "at STAT");
  // What the server claims: a count below zero is none.
  const std::int64_t n = std::max<std::int64_t>(st->n, 0);

  // Messages a killed run stored but could not delete: with UIDL the
  // journal names them, and they are deleted now without being stored again.
  std::optional<uidJournal> journal;
  uidsByNumber uidOf;  // the messages that may be journalled
  numberSet stored;    // the messages an earlier run stored
  if (cli.uidl()) {
    // Refused, the listing only costs the journal; a broken session ends the run.
    auto list = cli.Uidl();
    if (!list && !cli.connected()) return ended(list.error(), "at UIDL");
    if (list) journal = openJournal(g, o, *list, in.path(), n, uidOf, stored);
  }
  const std::int64_t skipped = static_cast<std::int64_t>(stored.size());
  auto storedEarlier = [&](std::int64_t i) { return stored.count(i) > 0; };
  auto uidFor = [&](std::int64_t i) {
    auto it = uidOf.find(i);
    return it == uidOf.end() ? std::string() : it->second;
  };

  Out(fmt::format(" {}Collecting mail for '{}' ({} messages)\n", "* ", o.POP3User, n - skipped));
  if (n <= 0) {
    Out(fmt::format(" {}Closing connection to {}\n", "* ", o.POP3.Host));
    return Ok();
  }

  bool deleted = false;  // a DELE went out
  for (std::int64_t i : stored) {
    cli.Dele(i);
    deleted = true;
  }
  // A run asks for at most o.MaxMessages messages (refused ones count):
  // the rest waits for the next run, so a server that claims more than it
  // holds, or refuses every RETR, ends the run soon. last is the number of
  // the last message this run asks for.
  std::int64_t taking = 0, last = 0;
  for (std::int64_t i = 1; i <= n && taking < o.MaxMessages; i++) {
    if (storedEarlier(i)) continue;
    taking++;
    last = i;
  }
  if (taking > 0) {
    Out(fmt::format(" {}Retrieving message #", "* "));
    progress = true;
  }
  bool journalFailed = false;
  std::int64_t ahead = 0;  // the highest message asked for ahead
  for (std::int64_t i = 1; i <= last; i++) {
    if (storedEarlier(i)) continue;
    // A server that pipelines gets the next messages asked for while this
    // one is stored; DELE still goes out only after that.
    if (cli.pipelining())
      while (ahead < std::min(last, i + kRetrWindow))
        if (!storedEarlier(++ahead)) cli.RetrAhead(ahead);
    auto m = cli.Retr(i);
    if (!m) {
      // Refused: the message stays on the server for the next run.
      if (cli.connected()) continue;
      return ended(m.error(), fmt::format("at message #{}", i));
    }
    std::string nr = mime::strconvI(i);
    Out(nr + std::string(nr.size(), '\b'));
    const std::int32_t article = static_cast<std::int32_t>(i);
    if (m->cut) {
      bbs::Write(g, 0, '!',
                 fmt::format("Message #{} is too large ({} bytes), left on the server", i, m->size));
      continue;
    }
    const std::uint64_t addedBefore = in.added();
    inboundRoute r = routeInbound(g, o, m->text, in);
    std::optional<Error> failed = r.failed;
    if (r.post && !r.user.empty()) {
      auto s = in.Add(r.user, o.MsgArea, article, r.noticed.empty() ? m->text : r.noticed);
      if (!s && !failed) failed = s.error();
    }
    if (r.leave) {
      bbs::Write(g, 0, '>',
                 fmt::format("Leaving message #{} on server (To: {})", i,
                             base::Quote(mime::ExtractToNameDecoded(m->text, true, "To:"))));
      continue;
    }
    if (failed) {
      bbs::Write(g, 0, '!',
                 fmt::format("Could not queue message #{}, left on the server ({})", i, failed->text()));
      continue;
    }
    if (r.nowhere)
      bbs::Write(g, 0, '!',
                 fmt::format("Message #{} from {} to {} is for no known user or rule, deleted unqueued", i,
                             base::Quote(mime::DecodedHeaderValue("From:", m->text)),
                             base::Quote(mime::DecodedHeaderValue("To:", m->text))));
    // Stored whole: from here a killed run must not store it again.
    if (const std::string uid = uidFor(i); journal && !journalFailed && !uid.empty()) {
      // The last record its routing stored (none for mail deleted unstored).
      uidRecord rec;
      if (in.added() > addedBefore) rec = in.last();
      if (Status s = journal->Add(uid, rec); !s) {
        journalFailed = true;
        bbs::Write(g, 0, '!', fmt::format("Could not write {}, a killed run may collect messages twice ({})",
                                          journal->path(), s.error().text()));
      }
    }
    cli.Dele(i);
    deleted = true;
  }
  if (progress) Out("\n");
  progress = false;
  if (taking < n - skipped)
    bbs::Write(g, 0, '>',
               fmt::format("Asked for {} of {} messages (--max-messages={}), the rest waits for the next run", taking,
                           n - skipped, o.MaxMessages));
  // A DELE's outcome is not reported, but one that broke the session leaves
  // the deletions undone: QUIT cannot go out.
  if (!cli.connected()) return ended(cli.failure(), "before QUIT");
  Out(fmt::format(" {}Closing connection to {}\n", "* ", o.POP3.Host));
  // The deletions happen with QUIT: what they stand for must be on disk
  // first (also what a killed run stored for the messages deleted now).
  // Without QUIT the server keeps every message.
  if (deleted && (in.written() || skipped > 0)) {
    Status s = in.Sync();
    if (!s && !in.written() && s.error().is_not_found()) s = Ok();  // tossed since
    if (!s) {
      bbs::Write(g, 0, '!', fmt::format("Could not flush {}, nothing deleted on the server ({})", in.path(),
                                        s.error().text()));
      cli.Abandon();
      // What this run stored may not last: its ids go, and those messages
      // are collected again.
      if (journal) (void)journal->Keep(keptFromEarlier(stored, uidOf));
      return s;
    }
  }
  Status quit = cli.Quit();
  // QUIT unanswered: whether the server carried out the deletions is not
  // known. The journal keeps them, so the next run finds out.
  if (!quit && quit.error().kind() != ErrorKind::kNone) return ended(quit.error(), "at QUIT");
  if (quit && journal) {
    if (Status s = journal->Clear(); !s)
      bbs::Write(g, 0, '!', fmt::format("Could not clear {} ({})", journal->path(), s.error().text()));
  }
  return Ok();
}

}  // namespace quorvin::actions
