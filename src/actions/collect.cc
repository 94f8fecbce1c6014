#include "actions/collect.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "actions/fwd.h"
#include "actions/inbound.h"
#include "actions/uid_journal.h"
#include "base/text.h"
#include "base/version.h"
#include "bbs/log.h"
#include "mime/readable.h"
#include "mime/rfc822.h"
#include "platform/env.h"
#include "platform/system.h"

namespace quorvin::actions {

namespace {

using platform::Out;

// How many messages a pipelining server is asked for ahead of the one
// being stored.
constexpr std::int64_t kRetrWindow = 16;
// How many DELEs go out at once before their replies are read (about 10 KB
// of replies: far less than any socket buffer holds).
constexpr std::size_t kDeleWindow = 512;

// The five lines put in front of a message for the bounce user.
std::vector<std::string> bounceNotice(std::string_view originallyTo) {
  platform::LocalTm t = platform::ToLocal(platform::Now());
  return {
      "** Quorvin v" QUORVIN_VERSION ".",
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

// The ids that name one message for sure: an id the server gives twice, a
// number it gives twice, and a number outside 1 to n name no message for
// sure, and such messages are neither journalled nor counted as seen.
uidsByNumber numberedIds(const std::vector<net::pop3Client::Uid>& list, std::int64_t n) {
  std::map<std::string, int> seen;
  std::map<std::int64_t, int> numbered;
  for (const auto& u : list) {
    seen[u.uid]++;
    numbered[u.nr]++;
  }
  uidsByNumber uidOf;
  for (const auto& u : list)
    if (u.nr >= 1 && u.nr <= n && seen[u.uid] == 1 && numbered[u.nr] == 1 && uidStorable(u.uid)) uidOf[u.nr] = u.uid;
  return uidOf;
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
  uidOf = numberedIds(list, n);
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
  routingFiles files(g);
  return routeInbound(files, o, body, in);
}

inboundRoute routeInbound(routingFiles& files, const MailerOptions& o, std::string_view body, InboundQueue& in) {
  // The recipient as a reader sees it: the field unfolded, its encoded
  // words decoded.
  const std::string address = mime::ExtractToNameDecoded(body, true, "To:");
  const std::string display = mime::ExtractToNameDecoded(body, false, "To:");
  inboundRoute r;
  if (tryLeaveOnServer(files, body)) {
    r.user = address;
    r.leave = true;
    return r;
  }
  for (const std::string* name : {&address, &display}) {
    auto known = files.knownUser(*name);
    if (!known) {
      // Without the user base the message cannot be routed: it stays on
      // the server.
      r.failed = known.error();
      return r;
    }
    if (*known) {
      r.user = *name;
      r.post = true;
      return r;
    }
  }
  for (const std::string* name : {&address, &display}) {
    if (fwdOutcome f = tryAliases(files, *name, body, o.MsgArea, in); f.matched) {
      take(r, f);
      return r;
    }
  }
  if (fwdOutcome f = tryAlternateField(files, body, o.MsgArea, in); f.matched) {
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

namespace {

// One collect session, after the log-on: the state its steps share.
class pop3Collect {
 public:
  pop3Collect(const bbs::GlobalCfg& g, const MailerOptions& o, InboundQueue& in, net::pop3Client& cli)
      : g_(g), o_(o), in_(in), cli_(cli), files_(g) {}

  Status Run();

 private:
  Status journalDeletions(std::int64_t n);
  // --keep: the seen list takes the journal's place. The messages it names
  // count as stored earlier (but are not deleted); ids no longer on the
  // server are dropped from it. A server without UIDL is refused.
  Status openSeen(std::int64_t n);
  // Writes the seen list with what this run stored (the queue already on
  // disk); a failure is logged.
  Status saveSeen();
  // The sizes the server lists (LIST), so that a message over --max-size is
  // not downloaded at all; without them every message is fetched and
  // Retr's own cut-off applies.
  Status listSizes(std::int64_t last);
  // A message over --max-size (listed size, or as received when cut): left
  // on the server, or deleted with --delete-oversize. head is what arrived
  // of it (its header when the server gives it), for the sender's name.
  void tooLarge(std::int64_t i, std::uint64_t size, std::string from);
  // The senders of the messages listed over --max-size that are to be
  // deleted, from their header (TOP), asked before any RETR goes out ahead.
  std::map<std::int64_t, std::string> oversizeFrom_;
  // The listed size is over --max-size.
  bool listedOver(std::int64_t i) const {
    auto it = sizes_.find(i);
    return it != sizes_.end() && it->second > static_cast<std::int64_t>(o_.MaxSize);
  }
  // What became of one message: the session goes on, or it ended (the run
  // then fails with the error given).
  std::optional<Status> fetchAndRoute(std::int64_t i);
  Status commit();
  // The counter is drawn in place on a terminal; elsewhere (a log file,
  // the journal) the last number is written once, when the line ends.
  void counter(std::int64_t i) {
    lastFetched_ = i;
    if (!terminal_) return;
    std::string nr = mime::strconvI(i);
    Out(nr + std::string(nr.size(), '\b'));
  }
  // Ends the "Retrieving message #" line.
  void endProgress() {
    if (!progress_) return;
    Out(terminal_ ? "\n" : mime::strconvI(lastFetched_) + "\n");
    progress_ = false;
  }
  void summary() const {
    bbs::Write(g_, 0, '>',
               fmt::format("Collect from {}: stored {}, left {}, deleted unqueued {}", o_.POP3.Host, stored_count_,
                           left_, dropped_));
  }

  // The session ended under the run (the connection broke, a deadline or a
  // bound of the dialogue was passed): what was stored stays stored and is
  // flushed, the UID journal keeps what it holds, and without QUIT the
  // server deletes nothing. The run fails.
  Status ended(const Error& why, std::string_view when);

  bool storedEarlier(std::int64_t i) const { return stored_.count(i) > 0; }
  // Message i is to be deleted: its DELE goes out with the others before
  // QUIT, once the queue is on disk.
  void dele(std::int64_t i) {
    deletes_.push_back(i);
    deleted_ = true;
  }
  std::string uidFor(std::int64_t i) const {
    auto it = uidOf_.find(i);
    return it == uidOf_.end() ? std::string() : it->second;
  }

  const bbs::GlobalCfg& g_;
  const MailerOptions& o_;
  InboundQueue& in_;
  net::pop3Client& cli_;
  routingFiles files_;  // MAILFWD.CTL and the user base, looked at again for each message
  std::optional<uidJournal> journal_;
  std::optional<seenList> seen_;    // --keep
  std::set<std::string> seenNow_;   // ... the ids it is to hold: still on the server, and stored
  uidsByNumber uidOf_;          // the messages that may be journalled
  numberSet stored_;            // the messages an earlier run stored
  std::map<std::int64_t, std::int64_t> sizes_;  // listed sizes by number (none when LIST was refused)
  std::int64_t skipped_ = 0;    // how many of them
  bool progress_ = false;       // the "Retrieving message #" line is open
  bool deleted_ = false;        // a message is to be deleted
  std::vector<std::int64_t> deletes_;  // ... which ones, in the order they were handled
  bool journalFailed_ = false;  // the journal could not be written: nothing more goes in
  const bool terminal_ = platform::CurrentEnv().OutIsTerminal();  // the counter is drawn in place
  std::int64_t lastFetched_ = 0;  // the number the counter shows
  // For the run's summary line.
  std::int64_t stored_count_ = 0;  // messages queued for the toss
  std::int64_t left_ = 0;          // messages left on the server
  std::int64_t dropped_ = 0;       // messages for nobody, deleted unqueued
};

Status pop3Collect::ended(const Error& why, std::string_view when) {
  endProgress();
  bbs::Write(g_, 0, '!', fmt::format("POP3 session with {} ended {} ({}), nothing deleted on the server",
                                     o_.POP3.Host, when, why.text()));
  bool synced = true;
  if (in_.written()) {
    if (Status s = in_.Sync(); !s) {
      synced = false;
      bbs::Write(g_, 0, '!', fmt::format("Could not flush {} ({})", in_.path(), s.error().text()));
    }
  }
  if (synced && seen_) (void)saveSeen();
  cli_.Abandon();
  return Fail(Error::Wrap(fmt::format("POP3 session ended {}: ", when), why));
}

// Messages a killed run stored but could not delete: with UIDL the journal
// names them, and they are deleted now without being stored again.
Status pop3Collect::journalDeletions(std::int64_t n) {
  if (cli_.uidl()) {
    // Refused, the listing only costs the journal; a broken session ends the run.
    auto list = cli_.Uidl();
    if (!list && !cli_.connected()) return ended(list.error(), "at UIDL");
    if (list) journal_ = openJournal(g_, o_, *list, in_.path(), n, uidOf_, stored_);
  }
  skipped_ = static_cast<std::int64_t>(stored_.size());
  return Ok();
}

Status pop3Collect::listSizes(std::int64_t last) {
  auto list = cli_.List();
  if (!list) return cli_.connected() ? Ok() : ended(list.error(), "at LIST");
  for (const auto& e : *list) sizes_[e.nr] = e.octets;
  if (!o_.DeleteOversize) return Ok();
  // Only the header crosses, for the sender's name; a server without TOP
  // leaves it unknown.
  for (std::int64_t i = 1; i <= last; i++) {
    if (storedEarlier(i) || !listedOver(i)) continue;
    auto top = cli_.TopHeader(i);
    if (!top && !cli_.connected()) return ended(top.error(), fmt::format("at message #{}", i));
    if (top) oversizeFrom_[i] = mime::DecodedHeaderValue("From:", *top);
  }
  return Ok();
}

void pop3Collect::tooLarge(std::int64_t i, std::uint64_t size, std::string from) {
  if (!o_.DeleteOversize) {
    bbs::Write(g_, 0, '!', fmt::format("Message #{} is too large ({} bytes), left on the server", i, size));
    ++left_;
    return;
  }
  if (from.empty()) from = "unknown";
  bbs::Write(g_, 0, '!',
             fmt::format("Message #{} from {} is too large ({} bytes, --max-size={}), deleted unqueued", i,
                         base::Quote(from), size, o_.MaxSize));
  // Carried out with QUIT, after the queue is on disk, like every DELE.
  ++dropped_;
  dele(i);
}

Status pop3Collect::openSeen(std::int64_t n) {
  // As with the journal, CAPA says whether the server knows UIDL.
  auto noIds = [this](std::string_view why) {
    return Fail(Error(fmt::format("POP3 server {} gives no unique message ids ({}); --keep needs them to fetch "
                                  "each message once",
                                  o_.POP3.Host, why),
                      ErrorKind::kData));
  };
  if (!cli_.uidl()) return noIds("its CAPA reply offers no UIDL");
  auto list = cli_.Uidl();
  if (!list) return cli_.connected() ? noIds(list.error().text()) : ended(list.error(), "at UIDL");
  auto l = seenList::Load(seenListPath(in_.path()), o_.POP3.Host, o_.POP3.Port, o_.POP3User);
  if (!l) return Fail(l.error());
  uidOf_ = numberedIds(*list, n);
  for (const auto& [nr, id] : uidOf_) {
    if (l->mine().count(id)) {
      stored_.insert(nr);
      seenNow_.insert(id);
    }
  }
  skipped_ = static_cast<std::int64_t>(stored_.size());
  seen_ = std::move(*l);
  // Ids of messages gone from the server are forgotten.
  if (seenNow_ != seen_->mine()) return saveSeen();
  return Ok();
}

Status pop3Collect::saveSeen() {
  Status s = seen_->Save(seenNow_);
  if (!s)
    bbs::Write(g_, 0, '!', fmt::format("Could not write {}, this run's messages will be fetched again ({})",
                                       seen_->path(), s.error().text()));
  return s;
}

std::optional<Status> pop3Collect::fetchAndRoute(std::int64_t i) {
  if (listedOver(i)) {
    counter(i);
    auto from = oversizeFrom_.find(i);
    tooLarge(i, static_cast<std::uint64_t>(sizes_.at(i)), from == oversizeFrom_.end() ? "" : from->second);
    return std::nullopt;
  }
  auto m = cli_.Retr(i);
  if (!m) {
    // Refused: the message stays on the server for the next run.
    if (cli_.connected()) {
      ++left_;
      return std::nullopt;
    }
    return ended(m.error(), fmt::format("at message #{}", i));
  }
  counter(i);
  const std::int32_t article = static_cast<std::int32_t>(i);
  if (m->cut) {
    // The server listed it smaller (or not at all).
    tooLarge(i, m->size, mime::DecodedHeaderValue("From:", m->text));
    return std::nullopt;
  }
  const std::uint64_t addedBefore = in_.added();
  files_.NextMessage();
  inboundRoute r = routeInbound(files_, o_, m->text, in_);
  std::optional<Error> failed = r.failed;
  if (r.post && !r.user.empty()) {
    auto s = in_.Add(r.user, o_.MsgArea, article, r.noticed.empty() ? m->text : r.noticed);
    if (!s && !failed) failed = s.error();
  }
  if (r.leave) {
    bbs::Write(g_, 0, '>',
               fmt::format("Leaving message #{} on server (To: {})", i,
                           base::Quote(mime::ExtractToNameDecoded(m->text, true, "To:"))));
    ++left_;
    return std::nullopt;
  }
  if (failed) {
    bbs::Write(g_, 0, '!', fmt::format("Could not queue message #{}, left on the server ({})", i, failed->text()));
    ++left_;
    return std::nullopt;
  }
  if (in_.added() > addedBefore) ++stored_count_;
  if (r.nowhere) {
    (o_.Keep ? left_ : dropped_)++;
    bbs::Write(g_, 0, '!',
               fmt::format("Message #{} from {} to {} is for no known user or rule, {}", i,
                           base::Quote(mime::DecodedHeaderValue("From:", m->text)),
                           base::Quote(mime::DecodedHeaderValue("To:", m->text)),
                           o_.Keep ? "not queued (left on the server, --keep)" : "deleted unqueued"));
  }
  // --keep: nothing is deleted; the message counts as fetched once the
  // seen list names it.
  if (o_.Keep) {
    if (const std::string uid = uidFor(i); !uid.empty()) seenNow_.insert(uid);
    return std::nullopt;
  }
  // Stored whole: from here a killed run must not store it again.
  if (const std::string uid = uidFor(i); journal_ && !journalFailed_ && !uid.empty()) {
    // The last record its routing stored (none for mail deleted unstored).
    uidRecord rec;
    if (in_.added() > addedBefore) rec = in_.last();
    if (Status s = journal_->Add(uid, rec); !s) {
      journalFailed_ = true;
      bbs::Write(g_, 0, '!', fmt::format("Could not write {}, a killed run may collect messages twice ({})",
                                         journal_->path(), s.error().text()));
    }
  }
  dele(i);
  return std::nullopt;
}

// The deletions happen with QUIT: what they stand for must be on disk first
// (also what a killed run stored for the messages deleted now). Without
// QUIT the server keeps every message.
Status pop3Collect::commit() {
  if (o_.Keep) {
    // No deletions: the seen list is written once what it names is on disk.
    if (in_.written()) {
      if (Status s = in_.Sync(); !s) {
        bbs::Write(g_, 0, '!', fmt::format("Could not flush {} ({})", in_.path(), s.error().text()));
        cli_.Abandon();
        return s;
      }
    }
    if (Status s = saveSeen(); !s) return s;
    (void)cli_.Quit();
    return Ok();
  }
  if (deleted_ && (in_.written() || skipped_ > 0)) {
    Status s = in_.Sync();
    if (!s && !in_.written() && s.error().is_not_found()) s = Ok();  // tossed since
    if (!s) {
      bbs::Write(g_, 0, '!', fmt::format("Could not flush {}, nothing deleted on the server ({})", in_.path(),
                                         s.error().text()));
      cli_.Abandon();
      // What this run stored may not last: its ids go, and those messages
      // are collected again.
      if (journal_) (void)journal_->Keep(keptFromEarlier(stored_, uidOf_));
      return s;
    }
  }
  // The DELEs go out now, together, in windows whose replies are read
  // before the next (the server's replies never pile up unread). A server
  // that expunges at QUIT may do that much faster for deletions that come
  // after the last RETR than for ones between the RETRs: Dovecot on a
  // Maildir of 10,000 messages took 35 s for the one and 0.2 s for the other.
  for (std::size_t k = 0; k < deletes_.size(); ++k) {
    cli_.Dele(deletes_[k]);
    if ((k + 1) % kDeleWindow == 0 && !cli_.Flush()) break;  // QUIT then fails, and says so
  }
  Status quit = cli_.Quit();
  // QUIT unanswered: whether the server carried out the deletions is not
  // known. The journal keeps them, so the next run finds out.
  if (!quit && quit.error().kind() != ErrorKind::kNone) return ended(quit.error(), "at QUIT");
  if (quit && journal_) {
    if (Status s = journal_->Clear(); !s)
      bbs::Write(g_, 0, '!', fmt::format("Could not clear {} ({})", journal_->path(), s.error().text()));
  }
  return Ok();
}

Status pop3Collect::Run() {
  auto st = cli_.Stat();
  if (!st) return cli_.connected() ? Fail(st.error()) : ended(st.error(), "at STAT");
  // What the server claims: a count below zero is none.
  const std::int64_t n = std::max<std::int64_t>(st->n, 0);
  if (Status s = o_.Keep ? openSeen(n) : journalDeletions(n); !s) return s;

  Out(fmt::format(" {}Collecting mail for '{}' ({} messages)\n", "* ", o_.POP3User, n - skipped_));
  if (n <= 0) {
    Out(fmt::format(" {}Closing connection to {}\n", "* ", o_.POP3.Host));
    summary();
    return Ok();
  }

  if (!o_.Keep) {
    for (std::int64_t i : stored_) dele(i);
  }
  // A run asks for at most o.MaxMessages messages (refused ones count):
  // the rest waits for the next run, so a server that claims more than it
  // holds, or refuses every RETR, ends the run soon. last is the number of
  // the last message this run asks for.
  std::int64_t taking = 0, last = 0;
  for (std::int64_t i = 1; i <= n && taking < o_.MaxMessages; i++) {
    if (storedEarlier(i)) continue;
    taking++;
    last = i;
  }
  if (taking > 0) {
    if (Status s = listSizes(last); !s) return s;
    Out(fmt::format(" {}Retrieving message #", "* "));
    progress_ = true;
  }
  std::int64_t ahead = 0;  // the highest message asked for ahead
  for (std::int64_t i = 1; i <= last; i++) {
    if (storedEarlier(i)) continue;
    // A server that pipelines gets the next messages asked for while this
    // one is stored; DELE still goes out only after that.
    if (cli_.pipelining())
      while (ahead < std::min(last, i + kRetrWindow))
        if (++ahead, !storedEarlier(ahead) && !listedOver(ahead)) cli_.RetrAhead(ahead);
    if (auto end = fetchAndRoute(i)) return *end;
  }
  endProgress();
  left_ += n - skipped_ - taking;
  if (taking < n - skipped_)
    bbs::Write(g_, 0, '>',
               fmt::format("Asked for {} of {} messages (--max-messages={}), the rest waits for the next run", taking,
                           n - skipped_, o_.MaxMessages));
  // A DELE's outcome is not reported, but one that broke the session leaves
  // the deletions undone: QUIT cannot go out.
  if (!cli_.connected()) return ended(cli_.failure(), "before QUIT");
  Out(fmt::format(" {}Closing connection to {}\n", "* ", o_.POP3.Host));
  Status s = commit();
  if (s) summary();
  return s;
}

}  // namespace

Status collectPOP3(const bbs::GlobalCfg& g, const MailerOptions& o, const net::Pop3Timeouts& timeouts) {
  // A damaged queue is left alone, and nothing is fetched for it.
  auto opened_in = InboundQueue::Open(bbs::EmailInPath(g));
  if (!opened_in) return Fail(opened_in.error());
  Out(fmt::format(" {}Connecting to {},", "* ", o.POP3.Addr()));
  net::Pop3Timeouts session = timeouts;
  session.trace = o.Verbose;
  auto opened = net::newPOP3(o.POP3, o.POP3User, o.POP3Pass, TrustFor(o, true), session, o.AllowPlaintextAuth,
                             o.POP3Auth);
  if (!opened) {
    Out(" failed.\n");
    bbs::Write(g, 0, '!', fmt::format("POP3 server ({}), session failed ({}), aborting.", o.POP3.Host,
                                      opened.error().text()));
    return Fail(opened.error());
  }
  net::pop3Client& cli = *opened;
  cli.SetMaxMessage(static_cast<std::uint64_t>(o.MaxSize));
  // QUIT on every way out; the normal end closes it itself.
  struct Closer {
    net::pop3Client& c;
    ~Closer() { c.Close(); }
  } closer{cli};

  if (Status s = cli.Logon(); !s) {
    // A refusal comes over a connection that works: the console says so,
    // and the error who refused.
    if (s.error().is_login_refused()) {
      Out(" success!\n");
      bbs::Write(g, 0, '!', "POP3 server (" + o.POP3.Host + "), refused authentication, aborting.");
      return Fail(Error::Wrap("login refused by " + o.POP3.Host + ": ", s.error()));
    }
    Out(" failed.\n");
    bbs::Write(g, 0, '!', fmt::format("POP3 server ({}), log-on failed ({}), aborting.", o.POP3.Host,
                                      s.error().text()));
    return s;
  }
  Out(" success!\n");
  return pop3Collect(g, o, *opened_in, cli).Run();
}

}  // namespace quorvin::actions
