#include "mime/readable.h"

#include <optional>

#include "base/base64.h"
#include "base/cp437.h"
#include "base/text.h"
#include "mime/bbs_charset.h"
#include "mime/charset.h"
#include "mime/html_text.h"
#include "mime/media_type.h"

namespace quorvin::mime {
namespace {

constexpr int kMaxDepth = 50;
constexpr std::size_t kMaxValue = 64 * 1024;

struct Segment {
  bool html = false;
  std::string text;  // UTF-8
};

struct Walked {
  std::vector<Segment> segs;
  std::vector<mimeFile> files;
  int damaged = 0;  // parts whose header could not be read
};

// The next line of text at pos without its line end; false at the end.
bool NextLine(std::string_view text, std::size_t& pos, std::string_view& line) {
  if (pos >= text.size()) return false;
  std::size_t nl = text.find('\n', pos);
  std::size_t end = nl == std::string_view::npos ? text.size() : nl;
  line = text.substr(pos, end - pos);
  if (line.ends_with('\r')) line.remove_suffix(1);
  pos = nl == std::string_view::npos ? text.size() : nl + 1;
  return true;
}

bool FieldNameChar(unsigned char c) { return c > 32 && c < 127 && c != ':'; }

// The length of the field name at the start of line when the line is
// "name:..." (blanks before the colon allowed); 0 otherwise.
std::size_t FieldName(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && FieldNameChar(static_cast<unsigned char>(line[i]))) ++i;
  std::size_t nameEnd = i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (nameEnd == 0 || i >= line.size() || line[i] != ':') return 0;
  return nameEnd;
}

// Quoted-printable as mail readers decode it: "=XX" is a byte, "=" at the
// end of a line (blanks after it allowed) joins the lines, blanks at the end
// of a line go, and anything else that is not well-formed stays as written.
std::string DecodeQPLenient(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t nl = in.find('\n', pos);
    bool hasEnd = nl != std::string_view::npos;
    std::string_view line = in.substr(pos, (hasEnd ? nl : in.size()) - pos);
    pos = hasEnd ? nl + 1 : in.size();
    std::string_view lineEnd = hasEnd ? "\n" : "";
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
      if (hasEnd) lineEnd = "\r\n";
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    bool soft = false;
    if (line.ends_with('=')) {
      soft = true;
      line.remove_suffix(1);
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '=' && i + 2 < line.size()) {
        int hi = base::HexDigitValue(line[i + 1]), lo = base::HexDigitValue(line[i + 2]);
        if (hi >= 0 && lo >= 0) {
          out += static_cast<char>(hi * 16 + lo);
          i += 2;
          continue;
        }
      }
      out += line[i];
    }
    if (!soft) out += lineEnd;
  }
  return out;
}

}  // namespace

std::string DecodeBody(std::string_view enc, std::string_view data) {
  std::string e = base::AsciiLower(base::Trim(enc));
  if (e == "base64") return base::DecodeBase64Lenient(data);
  if (e == "quoted-printable") return DecodeQPLenient(data);
  return std::string(data);
}

namespace {

// Whether line is a delimiter line of the boundary ("--b", "--b--", blanks
// after it allowed); final is set for the closing one.
bool Delimiter(std::string_view line, std::string_view dashB, bool& final) {
  if (!line.starts_with(dashB)) return false;
  std::string_view rest = line.substr(dashB.size());
  final = rest.starts_with("--");
  if (final) rest.remove_prefix(2);
  for (char c : rest)
    if (c != ' ' && c != '\t') return false;
  return true;
}

}  // namespace

std::vector<std::string_view> SplitMultipart(std::string_view body, std::string_view boundary) {
  std::vector<std::string_view> parts;
  std::string dashB = "--" + std::string(boundary);
  std::size_t pos = 0;
  std::optional<std::size_t> start;  // where the current part begins
  while (pos < body.size()) {
    std::size_t lineStart = pos;
    std::string_view line;
    NextLine(body, pos, line);
    bool final = false;
    if (!Delimiter(line, dashB, final)) continue;
    if (start) {
      // The part ends before the line end that precedes this line.
      std::size_t end = lineStart;
      if (end > *start && body[end - 1] == '\n') --end;
      if (end > *start && body[end - 1] == '\r') --end;
      parts.push_back(body.substr(*start, end - *start));
    }
    if (final) return parts;
    start = pos;
  }
  if (start && *start < body.size()) parts.push_back(body.substr(*start));
  return parts;
}

namespace {

bool IsAttachmentDisposition(const Header& h) {
  MediaType d = ParseMediaType(h.Get("Content-Disposition"));
  return d.type == "attachment";
}

// A file name made of a subject: separators and control characters as '_',
// cut to 100 bytes on a character boundary.
std::string NameOfSubject(std::string_view subject) {
  std::string s;
  for (char c : subject) {
    auto b = static_cast<unsigned char>(c);
    s += (c == '/' || c == '\\' || c == ':' || b < 0x20 || b == 0x7F) ? '_' : c;
  }
  s = base::Trim(s);
  std::size_t n = std::min<std::size_t>(s.size(), 100);
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  if (s.empty() || s == "." || s == "..") return "forwarded";
  return s;
}

// The name of an unnamed part that is kept as a file although its type is
// not one of the binary ones.
std::string TextFileName(std::string_view media) {
  if (media == "text/calendar") return "attach.ics";
  if (media == "text/vcard" || media == "text/x-vcard") return "attach.vcf";
  if (media == "text/csv") return "attach.csv";
  if (media == "message/delivery-status") return "delivery-status.txt";
  if (media == "message/disposition-notification") return "disposition-notification.txt";
  return "attach.txt";
}

void Entity(const Header& h, std::string_view body, int depth, Walked& w);

bool ControlByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && c != '\t') || b == 0x7F;
}

// Whether a part begins with a header that cannot be read: its first line
// is a field (control characters aside) and a line before the first empty
// one holds a control character other than tab (a raw 0x01, ESC, DEL).
// body is then what follows that empty line (nothing when there is none).
// A part without a header whose text holds control characters (ANSI art)
// is no such part.
bool DamagedHeader(std::string_view part, std::string_view& body) {
  std::size_t pos = 0;
  std::string_view line;
  bool control = false, field = false, first = true;
  body = {};
  while (NextLine(part, pos, line)) {
    if (line.empty()) {
      body = part.substr(pos);
      break;
    }
    if (first) {
      // A field name is short: the start of the line tells.
      std::string clean;
      for (char c : line.substr(0, 1000))
        if (!ControlByte(c)) clean += c;
      field = FieldName(clean) > 0;
      first = false;
    }
    for (char c : line) control = control || ControlByte(c);
  }
  return field && control;
}

void Multipart(const MediaType& ct, std::string_view body, int depth, Walked& w) {
  auto b = ct.params.find("boundary");
  std::vector<std::string_view> parts;
  if (b != ct.params.end() && !b->second.empty()) parts = SplitMultipart(body, b->second);
  if (parts.empty()) {
    // No boundary, or none found: what there is is read as text.
    std::string text(body);
    if (!base::Trim(text).empty()) w.segs.push_back({false, GuessText(text)});
    return;
  }
  struct Child {
    Header header;
    std::string_view body;
    Walked walked;
    bool damaged = false;
  };
  std::vector<Child> kids;
  for (std::string_view p : parts) {
    Child c;
    if (std::string_view rest; DamagedHeader(p, rest)) {
      // Nothing of its header can be trusted, its type and encoding least:
      // the body is kept as it stands, as a file, and the walk goes on.
      c.damaged = true;
      c.walked.damaged = 1;
      if (!base::Trim(rest).empty())
        c.walked.files.push_back(mimeFile{sniffAttachName("", "", rest), "", std::string(rest)});
      kids.push_back(std::move(c));
      continue;
    }
    std::size_t pos = 0;
    c.header = ReadHeaderLenient(p, pos);
    c.body = p.substr(std::min(pos, p.size()));
    if (c.header.empty() && base::Trim(c.body).empty()) continue;  // an empty part
    Entity(c.header, c.body, depth + 1, c.walked);
    kids.push_back(std::move(c));
  }
  auto hasPlain = [](const Walked& k) {
    for (const auto& s : k.segs)
      if (!s.html) return true;
    return false;
  };
  const std::string& sub = ct.type;
  const Child* only = nullptr;  // the one child whose texts count (alternative, related)
  bool one = false;
  if (sub == "multipart/alternative") {
    one = true;
    for (const auto& k : kids)
      if (hasPlain(k.walked)) {
        only = &k;
        break;
      }
    if (!only)
      for (const auto& k : kids)
        if (!k.walked.segs.empty()) {
          only = &k;
          break;
        }
  } else if (sub == "multipart/related") {
    one = true;
    if (auto s = ct.params.find("start"); s != ct.params.end())
      for (const auto& k : kids)
        if (base::Trim(k.header.Get("Content-ID")) == base::Trim(s->second)) {
          only = &k;
          break;
        }
    if (!only)
      for (const auto& k : kids)
        if (!k.damaged) {
          only = &k;
          break;
        }
  }
  for (auto& k : kids) {
    if (!one || &k == only)
      for (auto& s : k.walked.segs) w.segs.push_back(std::move(s));
    for (auto& f : k.walked.files) w.files.push_back(std::move(f));
    w.damaged += k.walked.damaged;
  }
}

void Entity(const Header& h, std::string_view body, int depth, Walked& w) {
  if (depth > kMaxDepth) return;
  MediaType ct = ParseMediaType(h.Get("Content-Type"));
  // No type, or one that cannot be read, is plain text (RFC 2045).
  std::string media = ct.type.empty() ? "text/plain" : ct.type;
  if (media.starts_with("multipart/")) {
    Multipart(ct, body, depth, w);
    return;
  }
  std::string fn = headerFileName(h, ct);
  bool attached = !base::Trim(fn).empty() || IsAttachmentDisposition(h);
  std::string data = DecodeBody(h.Get("Content-Transfer-Encoding"), body);

  if (!attached && (media == "text/plain" || media == "text/html")) {
    std::string charset;
    if (auto c = ct.params.find("charset"); c != ct.params.end()) charset = c->second;
    w.segs.push_back({media == "text/html", DecodeCharset(charset, data)});
    return;
  }
  if (media == "message/rfc822" || media == "message/global") {
    if (base::Trim(fn).empty()) {
      std::size_t pos = 0;
      Header inner = ReadHeaderLenient(data, pos);
      fn = NameOfSubject(HeaderText(inner.Get("Subject"))) + ".eml";
    }
    w.files.push_back(mimeFile{safeAttachName(fn), media, std::move(data)});
    return;
  }
  if (base::Trim(fn).empty() && (media.starts_with("text/") || media.starts_with("message/")))
    fn = TextFileName(media);
  if (!base::Trim(fn).empty() || isBinaryAttachPart(media, fn)) {
    std::string name = sniffAttachName(media, fn, data);
    w.files.push_back(mimeFile{std::move(name), media, std::move(data)});
  }
  // Other unnamed parts of unknown types are not kept.
}

}  // namespace

Header ReadHeaderLenient(std::string_view text, std::size_t& pos) {
  Header h;
  std::string name, value;
  bool open = false;
  auto flush = [&] {
    if (open) h.Add(std::move(name), std::move(value));
    name.clear();
    value.clear();
    open = false;
  };
  const std::size_t start = pos;
  std::string_view line;
  while (true) {
    const bool first = pos == start;
    if (!NextLine(text, pos, line)) break;
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (open && value.size() < kMaxValue) value.append(line.substr(0, kMaxValue - value.size()));
      continue;
    }
    std::size_t n = FieldName(line);
    if (n == 0) {
      // Not a field. At the very start the part has no header at all: its
      // first line is already the body.
      if (first) {
        pos = start;
        return h;
      }
      continue;
    }
    flush();
    name = std::string(line.substr(0, n));
    std::string_view v = line.substr(line.find(':', n) + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    value = std::string(v.substr(0, kMaxValue));
    open = true;
  }
  flush();
  return h;
}

std::string HeaderText(std::string_view value) {
  std::string text = decodeEncodedWords(GuessText(value));
  for (char& c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = ' ';
  }
  return base::Trim(text);
}

std::string TidyText(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    auto b = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else if (b == 0xC2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(in[i + 1]) <= 0x9F) {
      ++i;  // a C1 control character (U+0080 to U+009F)
    } else if (c == '\n' || c == '\t' || (b >= 0x20 && b != 0x7F)) {
      out += c;
    }
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

namespace {
// Where the header of a message begins: after a leading mbox "From " line.
std::size_t HeaderStart(std::string_view raw) {
  std::size_t pos = 0;
  if (raw.starts_with("From ")) {
    std::string_view skipped;
    NextLine(raw, pos, skipped);
  }
  return pos;
}
}  // namespace

std::string DecodedHeaderValue(std::string_view field, std::string_view message) {
  if (field.ends_with(':')) field.remove_suffix(1);
  std::size_t pos = HeaderStart(message);
  Header h = ReadHeaderLenient(message, pos);
  for (const auto& [name, value] : h.fields())
    if (base::EqualFold(name, field)) return HeaderText(value);
  return "";
}

std::string UnfoldedHeaderValue(std::string_view field, std::string_view message) {
  if (field.ends_with(':')) field.remove_suffix(1);
  std::size_t pos = HeaderStart(message);
  Header h = ReadHeaderLenient(message, pos);
  for (const auto& [name, value] : h.fields())
    if (base::EqualFold(name, field)) return base::Trim(value);
  return "";
}

std::string ExtractToNameDecoded(std::string_view message, bool mailAddress, std::string_view field) {
  return ToNameOf(DecodedHeaderValue(field, message), mailAddress);
}

ReadableMail ReadMail(std::string_view raw) {
  ReadableMail m;
  std::size_t pos = HeaderStart(raw);
  m.header = ReadHeaderLenient(raw, pos);
  std::string_view body = raw.substr(std::min(pos, raw.size()));
  Walked w;
  Entity(m.header, body, 0, w);
  std::string text;
  for (const auto& s : w.segs) {
    std::string t = TidyText(s.html ? HtmlToText(s.text) : s.text);
    if (t.find_first_not_of(" \t\n") == std::string::npos) continue;
    if (!text.empty()) text += "\n\n";
    text += t;
  }
  m.text = std::move(text);
  m.files = std::move(w.files);
  m.damagedParts = w.damaged;
  return m;
}

}  // namespace quorvin::mime
