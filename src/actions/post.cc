#include "actions/post.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"
#include "bbs/log.h"
#include "mime/rfc822.h"
#include "platform/system.h"
#include "queue/queue.h"

namespace quorvin::actions {

Status postMailArticle(net::smtpClient& cli, const MailerOptions& o, std::string_view body) {
  std::string from = mime::GetRawEmail(mime::headerValue("From:", body));
  std::string to = base::Trim(mime::GetRawEmail(mime::headerValue("To:", body)));
  // Addresses come from message fields: none may break a command line.
  if (net::hasControlChar(from)) return Fail("MAIL FROM: address contains a control character");
  if (net::hasControlChar(to)) return Fail("RCPT TO: address contains a control character");
  if (Status s = cli.MailFrom(from); !s) return s;
  if (Status s = cli.RcptTo(to); !s) return s;
  return cli.Data(body, o.ReplyTo ? std::string_view(from) : std::string_view());
}

Status sendSMTP(const bbs::GlobalCfg& g, const MailerOptions& o, const net::SmtpTimeouts& timeouts) {
  using platform::Out;
  bbs::Write(g, 0, '>', "Posting articles to your mailserver");
  Out(fmt::format(" {}Posting articles to your mailserver\n", "* "));

  const std::string path = bbs::EmailOutPath(g);
  auto read = queue::readNewsQueue(path);
  if (!read) return Fail(read.error());
  std::vector<queue::NewsArticle>& arts = read->arts;
  if (arts.empty()) {
    Out("   (no articles to process)\n");
    bbs::Write(g, 0, '>', "Posting completed, no articles processed");
    return Ok();
  }

  Out(fmt::format(" {}Connecting to {},", "* ", o.SMTP.Addr()));
  auto cli = net::newSMTP(o.SMTP, o.InsecureTLS, o.EmailHost, o.SMTPUser, o.SMTPPass, timeouts);
  if (!cli) {
    Out(" failed.\n");
    return Fail(cli.error());
  }
  Out(" success!\n");
  // The session ends with QUIT on every way out from here.
  struct Closer {
    net::smtpClient& c;
    ~Closer() { c.Close(); }
  } closer{*cli};

  int posted = 0;
  std::optional<Error> markFailed;
  for (std::size_t i = 0; i < arts.size(); i++) {
    queue::NewsArticle& a = arts[i];
    // Taken by the server in a run that ended before its rewrite.
    if (a.Tossed()) continue;
    std::string message = mime::appendDisclaimer(a.Body, o.Disclaimer);
    Status s = postMailArticle(*cli, o, message);
    if (s) {
      a.Attribute |= queue::ArtTossed;
      posted++;
      // Marked in the file before the next message goes out: a run killed
      // from here on does not send this one again.
      if (Status m = queue::MarkTossed(path, read->offsets[i]); !m) {
        markFailed = m.error();
        break;
      }
      continue;
    }
    const std::string& why = s.error().text();
    Out(fmt::format("   Failed to send article #{} ({})\n", i + 1, why));
    bbs::Write(g, 0, '!', fmt::format("Failed to send (SMTP) message #{} ({})", i + 1, base::Quote(why)));
    a.TimesSent++;
  }

  bbs::Write(g, 0, '>', fmt::format("Posting completed ({} articles processed)", posted));
  Out(fmt::format("   ({} messages processed)\n", posted));

  if (Status s = queue::rewriteNewsFile(path, arts); !s) return s;
  auto left = queue::PurgeSentBase(path, queue::MaxSentTries);
  if (!left) return Fail(left.error());
  // The queue could not be marked: what was sent is stored by the rewrite,
  // the rest waits for a run on a sound disk.
  if (markFailed) return Fail(*markFailed);

  bbs::Write(g, 0, '>', fmt::format("Purging completed ({} articles left)", *left));
  Out(fmt::format(" {}Purging outbound articlesfile\n", "* "));
  Out(fmt::format("   ({} messages left in outbound)\n", *left));
  Out(fmt::format(" {}Closing connection to {}\n", "* ", o.SMTP.Host));
  return Ok();
}

}  // namespace quorvin::actions
