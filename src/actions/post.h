// The post action: sends the outbound queue (emailout.tvk) to the SMTP
// server over one session, marks each message the server took, counts a
// failed attempt on the others, and writes the queue back in one atomic
// rewrite without the sent records and those that failed more than
// MaxSentTries times. The queue is walked one record at a time
// (queue::Cursor): memory holds the records' headers and the message in
// flight, not the queue.
//
// A message the server has taken is marked ArtTossed in the queue file at
// once, in place, before the next one is sent, and marked records are never
// sent again: a run killed at any moment repeats at most the message that
// was in flight.
//
// The queue is written only after the session was opened: a connection or
// login that fails leaves the file as it was. Console lines go through
// platform::Out, log lines to the activity log.
#pragma once

#include <string>
#include <string_view>

#include "actions/options.h"
#include "base/result.h"
#include "bbs/config.h"
#include "net/smtp.h"

namespace quorvin::actions {

// Posts the outbound queue to o.SMTP. Fails when the queue cannot be read
// (or is damaged), the session cannot be opened, or the queue cannot be
// marked or written back; a refused message only counts as a failed attempt.
// A log-on the server refused reads "login refused by <host>: <step>:
// <reply>" (kLoginRefused), and the console's connection line says the
// connection itself worked. With o.Verbose the dialogue is traced
// (timeouts.trace).
Status sendSMTP(const bbs::GlobalCfg& g, const MailerOptions& o, const net::SmtpTimeouts& timeouts = {});

// Posts one message (the whole Internet message) on an open session: the
// envelope sender and recipient are the bare addresses of its From: and To:
// lines; with o.ReplyTo a Reply-To: line with the sender goes in front. An
// address with a control character fails the message before anything is
// sent for it. A text declared 8bit is announced with BODY=8BITMIME, or
// re-encoded as quoted-printable when the server does not offer 8BITMIME.
Status postMailArticle(net::smtpClient& cli, const MailerOptions& o, std::string_view body);

// The message with o.Disclaimer's text added (unchanged without one or when
// the file cannot be read): a message that labels its text (a Content-Type
// field) gets it inside its text, read from the file as UTF-8 or else in
// the BBS's set and encoded like the text; others, and every message in
// raw mode, get the file's bytes after an empty line at their end.
std::string withDisclaimer(std::string_view body, const MailerOptions& o);

}  // namespace quorvin::actions
