/*
 * Implements the message helpers declared in mime/rfc822.h: line splitting, header field lookup,
 * address and name shaping, and small text conversions. ForEachLine is the shared splitter, and
 * msgLines, GetFieldLine and appendDisclaimer all walk their text through it. The lookups stop at
 * the first empty line, so no body line is ever taken as a field. headerValue is built from
 * GetFieldLine and firstField, and ExtractToName from headerValue and ToNameOf. No function keeps
 * state between calls.
 */
#include "mime/rfc822.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/unicode_lower.h"

namespace quorvin::mime {
namespace {

// Calls fn(line) for each line of the text (CR LF, CR and LF all end a
// line); stops when fn returns false. A text ending in a line end has a last
// empty line.
template <class Fn>
void ForEachLine(std::string_view s, Fn fn) {
  // pos is the start of the current line, and fn gets each line without its end; a text with no
  // line end at all is one call.
  std::size_t pos = 0;
  for (;;) {
    std::size_t j = s.find_first_of("\r\n", pos);
    if (j == std::string_view::npos) {
      fn(s.substr(pos));
      return;
    }
    if (!fn(s.substr(pos, j - pos))) return;
    // A CR LF pair counts as one line end. For example "\r\r\n" gives an empty line ended by the
    // lone CR (pos 1), a second ended by CR LF (pos 3), then a last empty line.
    pos = (s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n') ? j + 2 : j + 1;
  }
}

// Only trailing zeros go; a zero inside the text stays, so "ab\0c\0\0" becomes "ab\0c".
std::string_view NulTrimView(std::string_view b) {
  while (!b.empty() && b.back() == '\0') b.remove_suffix(1);
  return b;
}

}  // namespace

std::string nulTrim(std::string_view b) { return std::string(NulTrimView(b)); }

std::string_view nulTrimView(std::string_view b) { return NulTrimView(b); }

std::optional<std::string> capHeaderLines(std::string_view raw, std::size_t cap) {
  // out stays empty until the first over-long line turns up, so a message without one is never
  // copied.
  std::optional<std::string> out;
  std::size_t done = 0;  // raw[0, done) is in out already
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t e = raw.find_first_of("\r\n", pos);
    if (e == std::string_view::npos) e = raw.size();
    // A line end straight after the previous one, including a second lone CR, is the empty line;
    // nothing after it is looked at.
    if (e == pos) break;  // the empty line that ends the header
    // Only the line's content counts against cap. Its line end is copied later, with the next
    // chunk, because done moves to e.
    if (e - pos > cap) {
      std::size_t keep = cap;
      // Not inside a UTF-8 sequence: back to its first byte (three bytes at
      // most; a line of other bytes is cut where it is).
      for (int k = 0; k < 3 && keep > 0 && (static_cast<unsigned char>(raw[pos + keep]) & 0xC0) == 0x80; ++k) --keep;
      // The walk back covers at most three bytes. If the byte it reaches is still a continuation
      // byte, the cut goes back to cap. With cap 1 on "\xA9\xA9\xA9", keep drops to 0, byte 0 is
      // still a continuation byte, so keep returns to 1.
      if ((static_cast<unsigned char>(raw[pos + keep]) & 0xC0) == 0x80) keep = cap;
      if (!out) out.emplace();
      out->append(raw.substr(done, pos + keep - done));
      done = e;
    }
    pos = e + (raw.compare(e, 2, "\r\n") == 0 ? 2 : 1);
  }
  // The rest from the end of the last cut line, body included, goes in unchanged.
  if (out) out->append(raw.substr(done));
  return out;
}

std::vector<std::string> msgLines(std::string_view body) {
  std::vector<std::string> lines;
  ForEachLine(NulTrimView(body), [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  return lines;
}

std::optional<std::string> firstField(std::string_view field, std::string_view line) {
  if (!hasPrefixFold(line, field)) return std::nullopt;
  return base::Trim(line.substr(field.size()));
}

// rfind('<', gt) takes the '<' nearest before the last '>', so "<a> <b>" gives "<b>". A '>' with
// no '<' before it falls through to the last word.
std::string lastReference(std::string_view refs) {
  std::size_t gt = refs.rfind('>');
  if (gt != std::string_view::npos) {
    std::size_t lt = refs.rfind('<', gt);
    if (lt != std::string_view::npos) return std::string(refs.substr(lt, gt - lt + 1));
  }
  std::string t = base::Trim(refs);
  std::size_t sp = t.find_last_of(" \t\r\n");
  return sp == std::string::npos ? t : t.substr(sp + 1);
}

// The first matching line wins, and the search stops at the first empty line. A message that
// starts with an empty line therefore has no header at all. The colon in field keeps "To:" from
// matching "To-Name:".
std::string GetFieldLine(std::string_view field, std::string_view body) {
  std::string found;
  ForEachLine(NulTrimView(body), [&](std::string_view l) {
    if (l.empty()) return false;
    if (hasPrefixFold(l, field)) {
      found = l;
      return false;
    }
    return true;
  });
  return found;
}

std::string headerValue(std::string_view field, std::string_view body) {
  std::string line = GetFieldLine(field, body);
  if (line.empty()) return "";
  return firstField(field, line).value_or("");
}

std::string GetRawEmail(std::string_view s) {
  std::string t = base::Trim(s);
  std::size_t lt = t.find('<');
  std::size_t gt = t.rfind('>');
  if (lt != std::string::npos && gt != std::string::npos && gt > lt) return base::Trim(t.substr(lt + 1, gt - lt - 1));
  return t;
}

// In address form the display name is ignored; a value without '@' keeps the whole address, so
// "nodomain.user" gives "nodomain user".
std::string ToNameOf(std::string_view value, bool mailAddress) {
  std::string v(value);
  if (mailAddress) {
    std::string addr = GetRawEmail(v);
    if (std::size_t at = addr.find('@'); at != std::string::npos) addr.resize(at);
    for (char& c : addr)
      if (c == '.') c = ' ';
    return addr;
  }
  if (std::size_t lt = v.find('<'); lt != std::string::npos) v.resize(lt);
  // t views v, which now holds the trimmed text, so stripping the quotes only narrows the view. "
  // \"\" John Smith \"\"  " gives "John Smith".
  std::string_view t = v = base::Trim(v);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return base::Trim(t);
}

std::string ExtractToName(std::string_view body, bool mailAddress, std::string_view field) {
  return ToNameOf(headerValue(field, body), mailAddress);
}

std::string MakeHostEmail(std::string_view host, std::string_view from, const base::Addr& addr,
                          std::string_view ftnDomain) {
  std::string name = base::Trim(from);
  // A value that already holds '@' comes back trimmed, with its case kept.
  if (name.find('@') != std::string::npos) return name;
  // Each blank becomes one dot, so "John  Smith" gives "john..smith"; lowering comes after.
  for (char& c : name)
    if (c == ' ') c = '.';
  std::string local = base::LowerUtf8(name);
  if (!host.empty()) return local + "@" + std::string(host);
  // Addr{2, 280, 1, 0} with the default domain gives "p0.f1.n280.z2.fidonet.org".
  return fmt::format("{}@p{}.f{}.n{}.z{}.{}", local, addr.Point, addr.Node, addr.Net, addr.Zone, ftnDomain);
}

std::string prependLines(std::string_view body, const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += "\r\n";
  }
  out += NulTrimView(body);
  return out;
}

std::string appendDisclaimer(std::string_view body, std::string_view disclaimer) {
  std::string out(NulTrimView(body));
  // A body that ends in a bare LF keeps it and gets no CR LF of its own, so "Text\n" becomes
  // "Text\n\r\n" before the disclaimer.
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  out += "\r\n";
  // Split at every line end (CR LF, CR or LF); a text ending in one has a
  // last empty piece, and an empty file is one empty line.
  ForEachLine(disclaimer, [&](std::string_view l) {
    out += l;
    out += "\r\n";
    return true;
  });
  return out;
}

std::int32_t atoiMail(std::string_view s) { return base::AtoiClamp(s); }

bool hasPrefixFold(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && base::EqualFold(s.substr(0, p.size()), p);
}

// Only LF is counted, so a lone CR does not end a line here. "a\nb\n" has two LFs, giving 3, less
// one for the final LF: 2.
int countLines(std::string_view s) {
  if (s.empty()) return 0;
  int n = 1;
  for (char c : s)
    if (c == '\n') ++n;
  if (s.back() == '\n') --n;
  return n;
}

std::string strconvI(std::int64_t n) { return std::to_string(n); }

// A CR LF pair becomes two blanks, not one.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

}  // namespace quorvin::mime
