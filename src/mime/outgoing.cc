/*
 * Rewrites outgoing messages: it picks an encoding for new plain text, reports or removes 8bit
 * parts with non-ASCII bytes, and appends text to a message's first plain-text part. Transform
 * drives all three. It splits an entity into header and body, recurses into multipart bodies
 * through their parts, and hands each non-multipart entity to a callback. Any part the callback
 * replaces is spliced back between the untouched bytes, so the rest of the message keeps its exact
 * bytes. A nullopt from Transform means nothing changed, and callers then return the input as it
 * was.
 */
#include "mime/outgoing.h"

#include <functional>
#include <optional>
#include <vector>

#include "base/text.h"
#include "mime/bbs_charset.h"
#include "mime/header_out.h"
#include "mime/media_type.h"
#include "mime/readable.h"

namespace quorvin::mime {
namespace {

constexpr int kMaxDepth = 50;
constexpr std::size_t kMaxLineOctets = 998;

// Turns bare CR, bare LF and CR LF alike into CR LF, so "a\rb\nc\r\n" becomes "a\r\nb\r\nc\r\n"; a
// CR followed by LF yields one line end, not two.
std::string CRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += "\r\n";
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (s[i] == '\n') {
      out += "\r\n";
    } else {
      out += s[i];
    }
  }
  return out;
}

bool LongLine(std::string_view crlf) {
  std::size_t pos = 0;
  // The loop uses <= so a text that is empty or ends in CR LF still checks its last, possibly
  // empty, line; pos then jumps past the end and stops the loop.
  while (pos <= crlf.size()) {
    std::size_t e = crlf.find("\r\n", pos);
    if (e == std::string_view::npos) e = crlf.size();
    // Only the octets between line ends count, so a line of 998 octets passes and one of 999 does
    // not.
    if (e - pos > kMaxLineOctets) return true;
    pos = e + 2;
  }
  return false;
}

// One entity of a message: its header block (without the empty line that
// ends it) and its body.
struct Entity {
  std::string_view header;
  std::string_view body;
  bool hasSeparator = false;  // the empty line was there
};

Entity Split(std::string_view msg) {
  // A message that opens with an empty line has no header; one without any empty line is all
  // header.
  if (msg.starts_with("\r\n")) return {"", msg.substr(2), true};
  std::size_t e = msg.find("\r\n\r\n");
  if (e == std::string_view::npos) return {msg, "", false};
  return {msg.substr(0, e), msg.substr(e + 4), true};
}

Header Fields(std::string_view header) {
  std::string text(header);
  // The block is stored without its closing empty line, so that line is added back before the
  // header is read.
  text += "\r\n\r\n";
  std::size_t pos = 0;
  return ReadHeaderLenient(text, pos);
}

// The header block with the named fields given new values: each keeps the
// place of its first line, further fields of that name go, fields not
// there yet are added at the end.
std::string Rewrite(std::string_view header, const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<bool> done(set.size(), false);
  std::string out;
  std::size_t pos = 0;
  int skipping = -1;  // the field whose continuation lines are dropped
  while (pos < header.size()) {
    std::size_t e = header.find("\r\n", pos);
    if (e == std::string_view::npos) e = header.size();
    std::string_view line = header.substr(pos, e - pos);
    pos = e + 2;
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (skipping < 0) {
        out.append(line);
        out += "\r\n";
      }
      continue;
    }
    skipping = -1;
    std::size_t colon = line.find(':');
    std::string name = colon == std::string_view::npos ? "" : base::Trim(line.substr(0, colon));
    for (std::size_t k = 0; k < set.size(); ++k) {
      if (name.empty() || !base::EqualFold(name, set[k].first)) continue;
      skipping = static_cast<int>(k);
      if (!done[k]) out += FoldedField(set[k].first, set[k].second);
      done[k] = true;
    }
    if (skipping < 0) {
      out.append(line);
      out += "\r\n";
    }
  }
  for (std::size_t k = 0; k < set.size(); ++k)
    if (!done[k]) out += FoldedField(set[k].first, set[k].second);
  // The trailing line end is dropped so the result matches the header form Split produces, which
  // the callers follow with "\r\n\r\n".
  if (out.ends_with("\r\n")) out.resize(out.size() - 2);
  return out;
}

bool HighBytes(std::string_view s) { return !IsAscii(s); }

// Applies leaf to every entity that is not a multipart, at any depth; leaf
// gives the entity's new text, or nothing to keep it. Multipart bodies keep
// their delimiters, preamble and epilogue byte for byte.
using Leaf = std::function<std::optional<std::string>(const Entity&, const Header&, const MediaType&)>;

std::optional<std::string> Transform(std::string_view msg, const Leaf& leaf, int depth, bool firstOnly) {
  // Past 50 levels the entity is left as it is, which bounds recursion on deeply nested
  // multiparts.
  if (depth > kMaxDepth) return std::nullopt;
  Entity e = Split(msg);
  Header h = Fields(e.header);
  MediaType ct = ParseMediaType(h.Get("Content-Type"));
  if (!ct.type.starts_with("multipart/")) return leaf(e, h, ct);
  auto b = ct.params.find("boundary");
  if (b == ct.params.end() || b->second.empty()) return std::nullopt;
  std::vector<std::string_view> parts = SplitMultipart(e.body, b->second);
  std::string body;
  std::size_t at = 0;  // how far e.body is copied
  bool changed = false;
  for (std::string_view p : parts) {
    auto t = Transform(p, leaf, depth + 1, firstOnly);
    if (t) {
      // The offset comes from pointer arithmetic, so it assumes SplitMultipart returns views into
      // e.body, in order.
      std::size_t off = static_cast<std::size_t>(p.data() - e.body.data());
      body.append(e.body.substr(at, off - at));
      body += *t;
      at = off + p.size();
      changed = true;
    }
    // With firstOnly, only the first part at each level is visited, whether or not it changed.
    if (firstOnly) break;
  }
  if (!changed) return std::nullopt;
  body.append(e.body.substr(at));
  std::size_t bodyAt = static_cast<std::size_t>(e.body.data() - msg.data());
  // The header and its separator are copied byte for byte; only the body after them is rebuilt.
  return std::string(msg.substr(0, bodyAt)) + body;
}

bool Is8bit(const Header& h) { return base::EqualFold(base::Trim(h.Get("Content-Transfer-Encoding")), "8bit"); }

}  // namespace

TextBody EncodeTextBody(std::string_view utf8) {
  TextBody t;
  std::string text = CRLF(utf8);
  bool ascii = IsAscii(text);
  t.contentType = ascii ? "text/plain; charset=US-ASCII" : "text/plain; charset=UTF-8";
  // Quoted-printable is chosen only for over-long lines; otherwise non-ASCII text is sent as 8bit.
  if (LongLine(text)) {
    t.encoding = "quoted-printable";
    t.body = EncodeQuotedPrintable(text);
  } else {
    t.encoding = ascii ? "7bit" : "8bit";
    t.body = std::move(text);
  }
  return t;
}

bool Needs8BitMime(std::string_view message) {
  bool found = false;
  // The callback never replaces anything, so Transform runs here only to visit every leaf up to
  // the depth limit.
  Transform(
      message,
      [&](const Entity& e, const Header& h, const MediaType&) -> std::optional<std::string> {
        if (Is8bit(h) && HighBytes(e.body)) found = true;
        return std::nullopt;
      },
      0, false);
  return found;
}

std::string ToSevenBit(std::string_view message) {
  auto t = Transform(
      message,
      [](const Entity& e, const Header& h, const MediaType&) -> std::optional<std::string> {
        if (!Is8bit(h) || !HighBytes(e.body)) return std::nullopt;
        std::string header = Rewrite(e.header, {{"Content-Transfer-Encoding", "quoted-printable"}});
        return header + "\r\n\r\n" + EncodeQuotedPrintable(e.body);
      },
      0, false);
  return t ? std::move(*t) : std::string(message);
}

std::string AppendToText(std::string_view message, std::string_view utf8) {
  auto t = Transform(
      message,
      [&](const Entity& e, const Header& h, const MediaType& ct) -> std::optional<std::string> {
        // An entity without a Content-Type counts as text/plain.
        if (!(ct.type.empty() || ct.type == "text/plain")) return std::nullopt;
        std::string charset;
        if (auto c = ct.params.find("charset"); c != ct.params.end()) charset = c->second;
        std::string text = DecodeCharset(charset, DecodeBody(h.Get("Content-Transfer-Encoding"), e.body));
        text = CRLF(text);
        if (!text.empty() && !text.ends_with("\r\n")) text += "\r\n";
        text += "\r\n";
        text += CRLF(utf8);
        // The appended text always ends in a line end before it is encoded again, for example "Hi"
        // plus "Bye" becomes "Hi\r\n\r\nBye\r\n".
        if (!text.ends_with("\r\n")) text += "\r\n";
        TextBody b = EncodeTextBody(text);
        // A part's body ends before the line end of the delimiter after it.
        if (!e.body.ends_with("\r\n") && b.body.ends_with("\r\n")) b.body.resize(b.body.size() - 2);
        std::string header =
            Rewrite(e.header, {{"Content-Type", b.contentType}, {"Content-Transfer-Encoding", b.encoding}});
        return header + "\r\n\r\n" + b.body;
      },
      0, true);
  return t ? std::move(*t) : std::string(message);
}

}  // namespace quorvin::mime
