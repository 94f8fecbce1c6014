/*
 * Turns MAILFWD.CTL text into fwdRule records and applies them to one message. FWD rules queue a
 * copy for each matching rule, LEAVE rules keep a message on the server, and an ALTFIELD rule
 * enables routing by envelope-recipient header fields checked against the user base. routingFiles
 * caches the parsed rules and looks at the candidate files again only after NextMessage clears
 * rulesChecked_. The wrappers that take g build a fresh routingFiles for each call, so they read
 * the file every time. Failed appends go into fwdOutcome through note, which keeps only the first
 * error while later copies are still tried.
 */
#include "actions/fwd.h"

#include "actions/inbound.h"
#include "base/cp437.h"
#include "base/text.h"
#include "bbs/userbase.h"
#include "mime/readable.h"
#include "mime/rfc822.h"
#include "platform/fs.h"

namespace quorvin::actions {

namespace {

// Compared with the raw line after its LF and any CR are removed and before trimming.
constexpr std::size_t kMaxLine = 65535;

// The fields of a line, split at runs of white space.
std::vector<std::string_view> fields(std::string_view line) {
  // start is npos while outside a field; at keeps the offset before each code point, so a field
  // ends just before the space that closes it. Example: "  a\tbc" gives "a" and "bc".
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < line.size()) {
    std::size_t at = pos;
    // NextUtf8 advances pos by a whole code point, so multi-byte white space also splits fields.
    bool space = base::IsSpace(base::NextUtf8(line, pos));
    if (space && start != std::string_view::npos) {
      out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  // A field still open at the end of the line is closed here.
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// Every name comparison goes through this: trimmed, then in the BBS's upper case.
std::string fold(std::string_view name) { return base::UpCase(base::Trim(name)); }

bool hasRule(const std::vector<fwdRule>& rules, std::string_view cmd) {
  for (const fwdRule& r : rules)
    if (r.cmd == cmd) return true;
  return false;
}

template <class T>
void note(fwdOutcome& out, const Result<T>& s) {
  // Only the first failure is kept; successes and later errors leave out.failed as it is.
  if (!s && !out.failed) out.failed = s.error();
}

}  // namespace

std::vector<fwdRule> parseMailFwd(std::string_view text) {
  std::vector<fwdRule> rules;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view raw = text.substr(pos, end - pos);
    // pos is advanced before any continue or break, so a skipped line never loops.
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    // CR is removed only from lines ended by LF.
    if (lf != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // break rather than continue: every later line is dropped too, while rules already read are
    // kept.
    if (raw.size() > kMaxLine) break;
    std::string line = base::Trim(raw);
    if (line.empty() || line[0] == ';') continue;
    auto f = fields(line);
    fwdRule r;
    // Unknown command words are kept as rules; no step here acts on them.
    r.cmd = base::UpCase(f[0]);
    // ALTFIELD takes no name: on its own it is a whole rule.
    if (f.size() < 2 && r.cmd != "ALTFIELD") continue;
    if (f.size() < 2) {
      rules.push_back(std::move(r));
      continue;
    }
    // Fields past the fourth are ignored. atoiMail gives 0 for ";x" and -1 for "-1" (see the
    // tests); tryAliases treats a value of 0 or less as the default area.
    r.to = std::string(f[1]);
    if (f.size() > 2) r.alias = std::string(f[2]);
    if (f.size() > 3) r.area = mime::atoiMail(f[3]);
    rules.push_back(std::move(r));
  }
  return rules;
}

std::vector<fwdRule> loadMailFwd(const bbs::GlobalCfg& g) {
  std::string path = bbs::FindFile({g.RaConfig.SysPath, "."}, {"mailfwd.ctl", "MAILFWD.CTL"});
  if (path.empty()) return {};
  auto text = platform::ReadFile(path);
  if (!text) return {};
  return parseMailFwd(*text);
}

const std::vector<fwdRule>& routingFiles::rules() {
  if (rulesChecked_) return rules_;
  // Set before the search, so later calls for the same message return the cached result, even an
  // empty one.
  rulesChecked_ = true;
  // Found as loadMailFwd finds it; read again only when another file is
  // found or the file changed.
  for (const std::string& dir : {g.RaConfig.SysPath, std::string(".")})
    for (const char* name : {"mailfwd.ctl", "MAILFWD.CTL"}) {
      std::string path = platform::Join(dir, name);
      auto st = platform::Stat(path);
      if (!st || st->is_dir) continue;
      // A cache hit needs the same path, size, mtime, device and inode.
      if (rulesRead_ && rulesRead_->first == path && rulesRead_->second.size == st->size &&
          rulesRead_->second.mtime_ns == st->mtime_ns && rulesRead_->second.dev == st->dev &&
          rulesRead_->second.ino == st->ino)
        return rules_;
      auto text = platform::ReadFile(path);
      // An unreadable file gives no rules and forgets rulesRead_, so the next message reads it
      // again.
      rules_ = text ? parseMailFwd(*text) : std::vector<fwdRule>();
      if (text) rulesRead_.emplace(path, *st);
      else rulesRead_.reset();
      return rules_;
    }
  rules_.clear();
  rulesRead_.reset();
  return rules_;
}

Result<bool> routingFiles::knownUser(std::string_view name) {
  // A blank name is false without touching the user base.
  if (base::Trim(name).empty()) return false;
  auto u = users_.Search(name);
  // A lookup error is passed on; a missing user is false.
  if (!u) return Fail(u.error());
  return u->has_value();
}

Result<bool> knownUser(const bbs::GlobalCfg& g, std::string_view name) { return routingFiles(g).knownUser(name); }

fwdOutcome tryAliases(const bbs::GlobalCfg& g, std::string_view username, std::string_view body,
                      std::int32_t defArea, InboundQueue& in) {
  routingFiles f(g);
  return tryAliases(f, username, body, defArea, in);
}

bool tryLeaveOnServer(const bbs::GlobalCfg& g, std::string_view body) {
  routingFiles f(g);
  return tryLeaveOnServer(f, body);
}

fwdOutcome tryAlternateField(const bbs::GlobalCfg& g, std::string_view body, std::int32_t defArea,
                             InboundQueue& in) {
  routingFiles f(g);
  return tryAlternateField(f, body, defArea, in);
}

fwdOutcome tryAliases(routingFiles& f, std::string_view username, std::string_view body, std::int32_t defArea,
                      InboundQueue& in) {
  fwdOutcome out;
  std::string name = fold(username);
  if (name.empty()) return out;
  for (const fwdRule& r : f.rules()) {
    // No break: every matching FWD rule queues its own copy.
    if (r.cmd != "FWD" || fold(r.to) != name) continue;
    const std::string& target = r.alias.empty() ? r.to : r.alias;
    // Example: "FWD info x -1" with defArea 5 queues to x in area 5.
    std::int32_t area = r.area > 0 ? r.area : defArea;
    note(out, in.Add(target, area, 999, body));
    out.matched = true;
  }
  return out;
}

bool tryLeaveOnServer(routingFiles& f, std::string_view body) {
  std::string display = fold(mime::ExtractToNameDecoded(body, false, "To:"));
  std::string address = fold(mime::ExtractToNameDecoded(body, true, "To:"));
  for (const fwdRule& r : f.rules()) {
    if (r.cmd != "LEAVE") continue;
    std::string to = fold(r.to);
    if (to == display || to == address) return true;
  }
  return false;
}

fwdOutcome tryAlternateField(routingFiles& f, std::string_view body, std::int32_t defArea, InboundQueue& in) {
  fwdOutcome out;
  // cmd was upper-cased when parsed, and "altfield x" is kept with its name, so either form
  // enables this step.
  if (!hasRule(f.rules(), "ALTFIELD")) return out;
  // Order tried: Delivered-To address, its display form, X-Original-To address, its display form;
  // the first known user wins.
  for (std::string_view field : {"Delivered-To:", "X-Original-To:"}) {
    for (bool addressForm : {true, false}) {
      std::string name = mime::ExtractToNameDecoded(body, addressForm, field);
      auto known = f.knownUser(name);
      if (!known) {
        // Without the user base the message cannot be routed: it stays.
        out.failed = known.error();
        // matched is set so the caller keeps the message rather than treating it as unrouted.
        out.matched = true;
        return out;
      }
      if (!*known) continue;
      note(out, in.Add(name, defArea, 1, body));
      out.matched = true;
      return out;
    }
  }
  return out;
}

}  // namespace quorvin::actions
