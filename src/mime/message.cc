/*
 * Reads a message header from text into an ordered list of name and value fields, and keeps the
 * rest of the text as the body. ReadHeader walks the text line by line through NextLine, joins
 * continuation lines into one field string capped at HeaderLineCap, checks the name and value
 * characters, and moves the caller's pos past the empty line that ends the header. ReadMessage
 * runs it from position 0 and returns the body as a view into the same text, so that text must
 * outlive the Message. Header lookups scan the fields in order and compare names without regard to
 * case.
 */
#include "mime/message.h"

#include <algorithm>

#include "base/text.h"
#include "mime/rfc822.h"

namespace quorvin::mime {

// Fields are scanned in reading order, so with a repeated name the earliest one wins; a missing
// name and an empty value both give "".
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (base::EqualFold(k, name)) return v;
  return "";
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return base::EqualFold(f.first, name); });
}

// Erases every matching field in one pass and keeps the order of the others.
void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFold(f.first, name); });
}

namespace {

// The next line without its line end (LF, or CR LF); false at the end of
// the text. A last line without a line end is returned as it is.
bool NextLine(std::string_view text, std::size_t& pos, std::string_view& line) {
  if (pos >= text.size()) return false;
  std::size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) {
    line = text.substr(pos);
    pos = text.size();
    return true;
  }
  line = text.substr(pos, nl - pos);
  // Only a CR right before the LF is dropped; a CR elsewhere stays in the line and is later
  // refused by IsValueChar.
  if (line.ends_with('\r')) line.remove_suffix(1);
  pos = nl + 1;
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsFieldNameChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

}  // namespace

Result<HeaderRead> ReadHeader(std::string_view text, std::size_t& pos) {
  HeaderRead out;
  // A first line that starts with a blank would be a continuation with no field before it; the
  // loop would trim it and take it as a field, so it is refused here.
  if (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
    return Fail("malformed MIME header initial line");
  for (;;) {
    std::string_view line;
    if (!NextLine(text, pos, line)) {
      out.eof = true;
      return out;
    }
    // An empty line ends the header without eof, and pos already points past it, at the body.
    if (line.empty()) return out;
    // The colon is looked for in the first line alone, so a continuation line cannot complete a
    // name.
    if (line.find(':') == std::string_view::npos) return Fail("malformed MIME header: missing colon");

    // A field is cut at HeaderLineCap bytes: its lines are never held whole.
    std::string kv(TrimBlanks(line).substr(0, HeaderLineCap));
    // Continuation lines: blanks and tabs at their start are skipped, then
    // the rest of the line joins the field after one blank.
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
      std::string_view cont;
      if (kv.size() < HeaderLineCap) kv += ' ';
      if (!NextLine(text, pos, cont)) break;
      cont = TrimBlanks(cont);
      // kv never grows past HeaderLineCap: the blank is added only below the cap, and the piece is
      // cut to the room left. With 3 bytes of room, the blank takes 1 and 2 bytes of the line
      // follow.
      kv += cont.substr(0, HeaderLineCap - std::min(kv.size(), HeaderLineCap));
    }

    std::size_t colon = kv.find(':');
    std::string_view name = std::string_view(kv).substr(0, colon);
    std::string_view value = std::string_view(kv).substr(colon + 1);
    if (name.empty()) return Fail("malformed MIME header line");
    for (char c : name)
      if (!IsFieldNameChar(static_cast<unsigned char>(c)) && c != ' ') return Fail("malformed MIME header line");
    for (char c : value)
      if (!IsValueChar(static_cast<unsigned char>(c))) return Fail("malformed MIME header line");
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    out.header.Add(std::string(name), std::string(value));
  }
}

Result<Message> ReadMessage(std::string_view text) {
  std::size_t pos = 0;
  auto h = ReadHeader(text, pos);
  if (!h) return Fail(h.error());
  // Empty text gives eof with no fields and fails here, while the text "\n" ends the header at
  // once and gives an empty header and an empty body.
  if (h->eof && h->header.empty()) return Fail("unexpected end of message header");
  return Message{std::move(h->header), text.substr(pos)};
}

}  // namespace quorvin::mime
