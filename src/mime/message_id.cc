/*
 * Builds and checks RFC 5322 message identifiers from FTN data. Small parsers take string views by
 * reference and advance them, so parseFtnAddr accepts an address only when takeU16 and takeChar
 * consume it in order, up to an optional '@' tail; parseFtnMsgRef then reads a hex serial after
 * it. MakeMessageID and replyMessageID choose between the FTN form built by ftnMessageID and the
 * local or Internet form, and use isDotAtom and isBareMsgId as syntax checks.
 */
#include "mime/message_id.h"

#include <fmt/format.h>

#include <cstring>

#include "base/text.h"

namespace quorvin::mime {
namespace {

bool isAtext(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // The '\0' test is needed because strchr also finds the string's terminator, so without it a NUL
  // byte would count as atext.
  return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// A decimal number of 1 to 5 digits that fits 16 bits, at the start of s;
// advances s past it.
std::optional<std::uint16_t> takeU16(std::string_view& s) {
  std::size_t n = 0;
  std::uint32_t v = 0;
  while (n < s.size() && n < 6 && s[n] >= '0' && s[n] <= '9') v = v * 10 + static_cast<std::uint32_t>(s[n++] - '0');
  if (n == 0 || n > 5 || v > 0xFFFF) return std::nullopt;
  s.remove_prefix(n);
  return static_cast<std::uint16_t>(v);
}

bool takeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// zone:net/node[.point][@domain], the whole of s.
std::optional<base::Addr> parseFtnAddr(std::string_view s) {
  base::Addr a;
  auto zone = takeU16(s);
  if (!zone || !takeChar(s, ':')) return std::nullopt;
  auto net = takeU16(s);
  if (!net || !takeChar(s, '/')) return std::nullopt;
  auto node = takeU16(s);
  if (!node) return std::nullopt;
  a.Zone = *zone, a.Net = *net, a.Node = *node;
  if (takeChar(s, '.')) {
    auto point = takeU16(s);
    if (!point) return std::nullopt;
    a.Point = *point;
  }
  // A 5D address names its network after '@'; the numbers alone name the
  // system within it.
  if (!s.empty() && s.front() != '@') return std::nullopt;
  // Text after '@' is not examined, so "2:280/1.5@fidonet" gives 2:280/1.5 and keeps no domain.
  return a;
}

// The first word of a trimmed value and the trimmed rest.
std::pair<std::string_view, std::string_view> splitWord(std::string_view v) {
  std::size_t sp = v.find_first_of(" \t");
  if (sp == std::string_view::npos) return {v, {}};
  std::string_view rest = v.substr(sp);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return {v.substr(0, sp), rest};
}

}  // namespace

bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      // s[i - 1] is in range because the first character was checked not to be a dot, so a dot
      // never sits at index 0.
      if (s[i - 1] == '.') return false;
    } else if (!isAtext(s[i])) {
      return false;
    }
  }
  return true;
}

bool isBareMsgId(std::string_view id) {
  // The 2 counts the angle brackets added later, so a bare id may be at most MaxMsgIdLen - 2
  // bytes.
  if (id.size() + 2 > MaxMsgIdLen) return false;
  std::size_t at = id.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view left = id.substr(0, at), right = id.substr(at + 1);
  if (!isDotAtom(left)) return false;
  if (isDotAtom(right)) return true;
  // no-fold-literal: "[" dtext* "]", dtext being printable ASCII but [ ] and \.
  if (right.size() < 2 || right.front() != '[' || right.back() != ']') return false;
  for (char c : right.substr(1, right.size() - 2))
    if (c < 33 || c > 126 || c == '[' || c == ']' || c == '\\') return false;
  return true;
}

std::string msgIdHost(std::string_view emailHost, const base::Addr& aka, std::string_view ftnDomain) {
  // For aka 2:280/1.5 and an unusable emailHost, this gives "p5.f1.n280.z2." followed by
  // ftnDomain.
  if (isDotAtom(emailHost) && emailHost.size() < 256) return std::string(emailHost);
  return fmt::format("p{}.f{}.n{}.z{}.{}", aka.Point, aka.Node, aka.Net, aka.Zone, ftnDomain);
}

std::optional<ftnMsgRef> parseFtnMsgRef(std::string_view value) {
  std::string v = base::Trim(value);
  auto [a, s] = splitWord(v);
  auto addr = parseFtnAddr(a);
  // At most eight hex digits keep n within 32 bits; a rest of more than one word fails below,
  // because its blank is not a hex digit.
  if (!addr || s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    n = n * 16 + static_cast<std::uint32_t>(d);
  }
  return ftnMsgRef{*addr, n};
}

// The serial is zero-padded to eight digits, so 0xabc gives "00000abc"; the point is always
// written, as 0 when absent.
std::string ftnMessageID(const ftnMsgRef& ref, std::string_view host) {
  return fmt::format("<{:08x}.{}-{}-{}-{}@{}>", ref.Serial, ref.Addr.Zone, ref.Addr.Net, ref.Addr.Node,
                     ref.Addr.Point, host);
}

std::string localMessageID(std::int64_t num, std::uint16_t area, std::uint32_t created, std::string_view host) {
  return fmt::format("<{}.{}.{}@{}>", num, area, created, host);
}

std::string MakeMessageID(std::string_view msgid, std::int64_t num, std::uint16_t area, std::uint32_t created,
                          std::string_view host) {
  if (auto ref = parseFtnMsgRef(msgid)) return ftnMessageID(*ref, host);
  return localMessageID(num, area, created, host);
}

std::optional<std::string> replyMessageID(std::string_view reply, std::string_view host) {
  std::string v = base::Trim(reply);
  if (v.empty()) return std::nullopt;
  // The toss stores an Internet id behind the address 0:0/0, with its
  // brackets or without; a reader that copied the bare id has no address.
  auto [first, rest] = splitWord(v);
  std::string_view id = parseFtnAddr(first) ? rest : std::string_view(v);
  while (!id.empty() && id.front() == '<') id.remove_prefix(1);
  while (!id.empty() && id.back() == '>') id.remove_suffix(1);
  if (isBareMsgId(id)) return "<" + std::string(id) + ">";
  // This is tried after the Internet form, so "0:0/0 abc@x" gives <abc@x>, while "2:280/1 ABC",
  // whose rest has no '@', gives the FTN id of that message.
  if (auto ref = parseFtnMsgRef(v)) return ftnMessageID(*ref, host);
  return std::nullopt;
}

}  // namespace quorvin::mime
