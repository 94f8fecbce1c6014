#include "actions/post.h"

#include <fmt/format.h>

#include <optional>

#include "actions/queue_run.h"
#include "base/text.h"
#include "bbs/log.h"
#include "mime/bbs_charset.h"
#include "mime/outgoing.h"
#include "mime/readable.h"
#include "mime/rfc822.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "queue/queue.h"

namespace quorvin::actions {

Status postMailArticle(net::smtpClient& cli, const MailerOptions& o, std::string_view body) {
  // Long names fold the From and To fields: their values are unfolded.
  std::string from = mime::GetRawEmail(mime::UnfoldedHeaderValue("From:", body));
  std::string to = base::Trim(mime::GetRawEmail(mime::UnfoldedHeaderValue("To:", body)));
  // Addresses come from message fields: none may break a command line.
  if (net::hasControlChar(from)) return Fail("MAIL FROM: address contains a control character");
  if (net::hasControlChar(to)) return Fail("RCPT TO: address contains a control character");
  // A text declared 8bit goes as it is to a server that takes 8-bit mail
  // (and is announced so), and re-encoded as quoted-printable to one that
  // does not.
  std::string sevenBit;
  bool eightBit = mime::Needs8BitMime(body);
  if (eightBit && !cli.hasCap("8BITMIME")) {
    sevenBit = mime::ToSevenBit(body);
    body = sevenBit;
    eightBit = false;
  }
  if (Status s = cli.MailFrom(from, eightBit ? "BODY=8BITMIME" : ""); !s) return s;
  if (Status s = cli.RcptTo(to); !s) return s;
  return cli.Data(body, o.ReplyTo ? std::string_view(from) : std::string_view());
}

std::string withDisclaimer(std::string_view body, const MailerOptions& o) {
  // No disclaimer, or a file that cannot be read: the body as it is.
  if (o.Disclaimer.empty()) return std::string(body);
  auto file = platform::ReadFile(o.Disclaimer);
  if (!file) return std::string(body);
  // A message that labels its text gets the disclaimer inside that text,
  // converted and encoded like it; one that does not (written in raw
  // mode, or by an older version) gets the file's bytes at its end.
  if (o.Text.raw || mime::UnfoldedHeaderValue("Content-Type:", body).empty())
    return mime::appendDisclaimer(body, *file);
  return mime::AppendToText(mime::nulTrim(body), mime::GuessText(*file, mime::IconvName(o.Text.set)));
}

Status sendSMTP(const bbs::GlobalCfg& g, const MailerOptions& o, const net::SmtpTimeouts& timeouts) {
  using platform::Out;
  const std::string path = bbs::EmailOutPath(g);
  auto opened = beginQueueRun(g, path, "Posting articles to your mailserver", "Posting");
  if (!opened) return Fail(opened.error());
  if (!*opened) return Ok();
  queue::Cursor* q = &**opened;

  Out(fmt::format(" {}Connecting to {},", "* ", o.SMTP.Addr()));
  net::SmtpTimeouts session = timeouts;
  session.trace = o.Verbose;
  auto cli = net::newSMTP(o.SMTP, TrustFor(o, false), o.EmailHost, o.SMTPUser, o.SMTPPass, session, o.AllowPlaintextAuth,
                             o.SMTPAuth);
  if (!cli) {
    // A refusal comes over a connection that works: the console says so,
    // and the error who refused.
    if (cli.error().is_login_refused()) {
      Out(" success!\n");
      bbs::Write(g, 0, '!', "SMTP server (" + o.SMTP.Host + "), refused authentication, aborting.");
      return Fail(Error::Wrap("login refused by " + o.SMTP.Host + ": ", cli.error()));
    }
    Out(" failed.\n");
    bbs::Write(g, 0, '!', fmt::format("SMTP server ({}), session failed ({}), aborting.", o.SMTP.Host,
                                      cli.error().text()));
    return Fail(cli.error());
  }
  Out(" success!\n");
  // The session ends with QUIT on every way out from here.
  struct Closer {
    net::smtpClient& c;
    ~Closer() { c.Close(); }
  } closer{*cli};

  int posted = 0, failed = 0, purged = 0;
  std::optional<Error> stopped;  // the queue could not be marked or read
  // A record goes back into the queue while it is unsent and has not failed
  // more than MaxSentTries times; the rest is dropped by the rewrite.
  auto keepUnsent = [&q, &purged](const queue::NewsArticle& a) {
    if (a.Tossed()) return;
    if (a.TimesSent <= queue::MaxSentTries) q->Keep(a);
    else ++purged;
  };
  while (const queue::NewsArticle* h = q->Next()) {
    const std::size_t i = q->index();
    // Taken by the server in a run that ended before its rewrite.
    if (h->Tossed()) continue;
    // The queue could not be marked (or changed under the run): nothing
    // more goes out in this run.
    if (stopped) {
      keepUnsent(*h);
      continue;
    }
    auto body = q->Body();
    if (!body) {
      stopped = body.error();
      keepUnsent(*h);
      continue;
    }
    std::string message = withDisclaimer(*body, o);
    std::string().swap(*body);
    Status s = postMailArticle(*cli, o, message);
    if (s) {
      posted++;
      // Marked in the file before the next message goes out (the server
      // has it: that is what makes it done): a run killed from here on
      // does not send this one again.
      q->MarkDone();
      if (Status m = q->Commit(); !m) stopped = m.error();
      continue;
    }
    const std::string& why = s.error().text();
    Out(fmt::format("   Failed to send article #{} ({})\n", i + 1, why));
    bbs::Write(g, 0, '!', fmt::format("Failed to send (SMTP) message #{} ({})", i + 1, base::Quote(why)));
    ++failed;
    queue::NewsArticle a = *h;
    a.TimesSent++;
    keepUnsent(a);
  }

  bbs::Write(g, 0, '>', fmt::format("Posting completed ({} articles processed)", posted));
  Out(fmt::format("   ({} messages processed)\n", posted));

  // One rewrite: what was sent and what failed too often go, the rest stays
  // with its count of attempts. Should it fail, the queue stays as it was,
  // its sent records marked.
  if (Status s = q->Finish(); !s) return s;
  const std::size_t left = q->left();
  // The queue could not be marked: what was sent is dropped by the rewrite,
  // the rest waits for a run on a sound disk.
  if (stopped) return Fail(*stopped);

  bbs::Write(g, 0, '>', fmt::format("Purging completed ({} articles left)", left));
  Out(fmt::format(" {}Purging outbound articlesfile\n", "* "));
  Out(fmt::format("   ({} messages left in outbound)\n", left));
  Out(fmt::format(" {}Closing connection to {}\n", "* ", o.SMTP.Host));
  bbs::Write(g, 0, '>', fmt::format("Post to {}: sent {}, failed {}, purged {}", o.SMTP.Host, posted, failed, purged));
  return Ok();
}

}  // namespace quorvin::actions
