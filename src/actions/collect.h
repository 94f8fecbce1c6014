// The collect action: fetches every message waiting on the POP3 server,
// decides which BBS user it is for (routeInbound), appends it to the
// inbound queue email_in.tvk for the toss, and deletes it on the server.
//
// Nothing is deleted that was not stored: a message is deleted only when
// every queue append its routing asked for succeeded, and the queue file is
// flushed to disk before QUIT makes the server carry out the deletions. A
// message that could not be queued, one longer than the 5 MiB limit, one
// that a LEAVE rule keeps, and one whose retrieval failed stay on the
// server for the next run. A run that is killed (or loses the connection)
// before QUIT deletes nothing. When the server offers UIDL, the ids of the
// messages stored and marked for deletion go into the UID journal
// (uid_journal.h) until QUIT succeeds, and the next run deletes those
// messages without storing them again: a killed run then repeats at most
// the message it was storing. Without UIDL a message may be collected
// twice: delivery is at least once.
//
// A session that ends under the run (the connection breaks, a deadline or
// a bound of the dialogue passes: see pop3.h) fails the run with a '!' line:
// what was stored stays stored and is flushed, the journal keeps its lines,
// and without QUIT the server deletes nothing. A run asks for at most
// MaxMessages messages (refused ones count) and leaves the rest for the
// next; the count STAT claims sizes nothing.
//
// Console lines go through platform::Out, log lines to the activity log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "actions/fwd.h"
#include "actions/inbound.h"
#include "actions/options.h"
#include "base/result.h"
#include "bbs/config.h"
#include "net/pop3.h"

namespace quorvin::actions {

// Where one incoming message goes.
struct inboundRoute {
  std::string user;   // the BBS user it is queued for; "" for none
  bool leave = false; // keep it on the server
  bool post = false;  // queue it for user (never together with leave)
  // For the bounce user: the message with the forwarding notice in front.
  // Empty otherwise: the message is queued as received.
  std::string noticed;
  std::optional<Error> failed; // a copy queued by the forwarding rules failed
  bool nowhere = false;        // no user, rule or bounce user took it: it is deleted unqueued
};

// Routes one message by its first To: field, unfolded and with its encoded
// words decoded (the local part of the address, then the display name): LEAVE rules, known users, FWD rules, the
// ALTFIELD lookup, and finally the bounce user (with -F) or nobody. FWD and
// ALTFIELD copies are queued here, in `in`; the direct delivery is the
// caller's.
inboundRoute routeInbound(const bbs::GlobalCfg& g, const MailerOptions& o, std::string_view body, InboundQueue& in);
// The same with the run's forwarding rules and user base.
inboundRoute routeInbound(routingFiles& files, const MailerOptions& o, std::string_view body, InboundQueue& in);

// The collect action (-R): o.POP3 with o.POP3User and o.POP3Pass, mail
// tossed later into o.MsgArea. Fails when the session cannot be opened, the
// log-on or STAT is refused, the session ends under the run ("POP3 session
// ended at ...: <why>"), or the inbound queue cannot be flushed. A log-on
// the server refused reads "login refused by <host>: <step>: <reply>"
// (kLoginRefused), and the console's connection line says the connection
// itself worked. With o.Verbose the dialogue is traced (timeouts.trace).
Status collectPOP3(const bbs::GlobalCfg& g, const MailerOptions& o, const net::Pop3Timeouts& timeouts = {});

}  // namespace quorvin::actions
