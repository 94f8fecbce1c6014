#include "actions/collect.h"

#include <fmt/format.h>

#include <algorithm>

#include "actions/fwd.h"
#include "actions/inbound.h"
#include "base/text.h"
#include "bbs/log.h"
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

}  // namespace

inboundRoute routeInbound(const bbs::GlobalCfg& g, const MailerOptions& o, std::string_view body,
                          InboundQueue& in) {
  const std::string address = mime::ExtractToName(body, true, "To:");
  const std::string display = mime::ExtractToName(body, false, "To:");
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
  if (!o.TrashBounces) return r;
  r.noticed = mime::prependLines(body, bounceNotice(display.empty() ? address : display));
  r.user = o.BounceName;
  r.post = !o.BounceName.empty();
  return r;
}

Status collectPOP3(const bbs::GlobalCfg& g, const MailerOptions& o, const net::Pop3Timeouts& timeouts) {
  // A damaged queue is left alone, and nothing is fetched for it.
  auto opened_in = InboundQueue::Open(bbs::EmailInPath(g));
  if (!opened_in) return Fail(opened_in.error());
  InboundQueue& in = *opened_in;
  Out(fmt::format(" {}Connecting to {},", "* ", o.POP3.Addr()));
  auto opened = net::newPOP3(o.POP3, o.POP3User, o.POP3Pass, o.InsecureTLS, timeouts);
  if (!opened) {
    Out(" failed.\n");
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
    bbs::Write(g, 0, '!', "POP3 server (" + o.POP3.Host + "), refused authentication, aborting.");
    return s;
  }
  Out(" success!\n");

  auto st = cli.Stat();
  if (!st) return Fail(st.error());
  const std::int64_t n = st->n;
  Out(fmt::format(" {}Collecting mail for '{}' ({} messages)\n", "* ", o.POP3User, n));
  if (n <= 0) {
    Out(fmt::format(" {}Closing connection to {}\n", "* ", o.POP3.Host));
    return Ok();
  }

  Out(fmt::format(" {}Retrieving message #", "* "));
  bool deleted = false;  // a DELE went out
  std::int64_t ahead = 0;  // the highest message asked for ahead
  for (std::int64_t i = 1; i <= n; i++) {
    // A server that pipelines gets the next messages asked for while this
    // one is stored; DELE still goes out only after that.
    if (cli.pipelining())
      while (ahead < std::min(n, i + kRetrWindow)) cli.RetrAhead(++ahead);
    auto m = cli.Retr(i);
    if (!m) continue;
    std::string nr = mime::strconvI(i);
    Out(nr + std::string(nr.size(), '\b'));
    const std::int32_t article = static_cast<std::int32_t>(i);
    if (m->cut) {
      bbs::Write(g, 0, '!',
                 fmt::format("Message #{} is too large ({} bytes), left on the server", i, m->size));
      continue;
    }
    inboundRoute r = routeInbound(g, o, m->text, in);
    std::optional<Error> failed = r.failed;
    if (r.post && !r.user.empty()) {
      Status s = in.Add(r.user, o.MsgArea, article, r.noticed.empty() ? m->text : r.noticed);
      if (!s && !failed) failed = s.error();
    }
    if (r.leave) {
      bbs::Write(g, 0, '>',
                 fmt::format("Leaving message #{} on server (To: {})", i,
                             base::Quote(mime::ExtractToName(m->text, true, "To:"))));
      continue;
    }
    if (failed) {
      bbs::Write(g, 0, '!',
                 fmt::format("Could not queue message #{}, left on the server ({})", i, failed->text()));
      continue;
    }
    cli.Dele(i);
    deleted = true;
  }
  Out("\n");
  Out(fmt::format(" {}Closing connection to {}\n", "* ", o.POP3.Host));
  // The deletions happen with QUIT: what they stand for must be on disk
  // first. Without QUIT the server keeps every message.
  if (in.written() && deleted) {
    if (Status s = in.Sync(); !s) {
      bbs::Write(g, 0, '!', fmt::format("Could not flush {}, nothing deleted on the server ({})", in.path(),
                                        s.error().text()));
      cli.Abandon();
      return s;
    }
  }
  cli.Close();
  return Ok();
}

}  // namespace quorvin::actions
