/*
 * Repacks a composed message as multipart/mixed. The header fields are kept except the MIME ones
 * and the Subject, which are written anew. The body becomes the first part, and each readable file
 * follows as a base64 part. mimeAttachFiles takes one of two paths: the plain one splits the
 * header on LF and labels the text UTF-8, 8bit. labelledAttachFiles keeps folded fields whole and
 * carries the message's own Content-Type and transfer encoding over to the text part. Both read
 * each file only as its part is written, and both close with the final boundary.
 */
#include "mime/attach_build.h"

#include "base/base64.h"
#include "base/text.h"
#include "mime/bbs_charset.h"
#include "mime/header_out.h"
#include "mime/mime.h"
#include "mime/rfc822.h"

namespace quorvin::mime {

namespace {

// A parameter "name=value" of a media type: a quoted string for ASCII
// names, RFC 2231 (name*=UTF-8''...) for others.
std::string NameParam(std::string_view param, std::string_view name) {
  // Names that are not valid UTF-8 are guessed into UTF-8 first, so both branches below work on
  // UTF-8 text.
  std::string utf8 = IsValidUtf8(name) ? std::string(name) : GuessText(name);
  if (IsAscii(utf8)) {
    std::string out = std::string(param) + "=\"";
    for (char c : utf8) {
      // Quote and backslash are escaped inside the quoted string: a"b becomes name="a\"b".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  // What RFC 2231 leaves unescaped: letters, digits and a few marks.
  auto plain = [](unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
           std::string_view("!#$&+-.^_`|~").find(static_cast<char>(b)) != std::string_view::npos;
  };
  // Bytes that plain rejects, which includes every byte of a multibyte character, are escaped with
  // '%'. The language tag between the two quotes is left empty.
  return std::string(param) + "*=UTF-8''" + HexEscape(utf8, '%', plain);
}

// The message of a composed one that labels its own text: the header's
// fields (folded ones whole) are kept but for the MIME ones, whose values
// label the text part, and the Subject, which is written anew.
std::string labelledAttachFiles(std::string_view rfc822, const Attachments& a) {
  std::size_t end = rfc822.find("\r\n\r\n");
  // Without a blank line, the whole text is header and the body is empty.
  std::string_view hdr = end == std::string_view::npos ? rfc822 : rfc822.substr(0, end);
  std::string_view body = end == std::string_view::npos ? std::string_view() : rfc822.substr(end + 4);

  // These labels apply when the message has no Content-Type or Content-Transfer-Encoding of its
  // own.
  std::string kept, subject, type = "text/plain; charset=US-ASCII", encoding = "7bit";
  std::vector<std::string> fields;  // each whole, continuation lines included
  std::size_t pos = 0;
  while (pos < hdr.size()) {
    std::size_t e = hdr.find("\r\n", pos);
    if (e == std::string_view::npos) e = hdr.size();
    std::string_view line = hdr.substr(pos, e - pos);
    pos = e + 2;
    // A line starting with space or tab continues the previous field. Before any field exists,
    // such a line is kept as a field of its own.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !fields.empty())
      fields.back() += "\r\n" + std::string(line);
    else if (!line.empty())
      fields.emplace_back(line);
  }
  auto value = [](std::string_view field, std::size_t nameLen) {
    std::string v;
    // Starts after the field name (13 is the length of "Content-Type:") and drops CR and LF, so a
    // folded value comes out as one line.
    for (std::size_t i = nameLen; i < field.size(); ++i)
      if (field[i] != '\r' && field[i] != '\n') v += field[i];
    return base::Trim(v);
  };
  for (const auto& f : fields) {
    if (hasPrefixFold(f, "MIME-Version:")) continue;
    if (hasPrefixFold(f, "Content-Type:")) {
      type = value(f, 13);
    } else if (hasPrefixFold(f, "Content-Transfer-Encoding:")) {
      encoding = value(f, 26);
    } else if (hasPrefixFold(f, "Subject:")) {
      subject = value(f, 8);
    } else {
      kept += f + "\r\n";
    }
  }
  // An empty Subject becomes the single file's name, encoded for a header, or "File attach" when
  // there are several files.
  if (subject.empty())
    subject = a.files.size() == 1 ? EncodeUnstructured(GuessText(a.files[0].name)) : "File attach";

  const std::string& boundary = a.boundary;
  std::string out = kept;
  out += "Subject: " + subject + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  out += "--" + boundary + "\r\n";
  out += "Content-Type: " + type + "\r\n";
  out += "Content-Transfer-Encoding: " + encoding + "\r\n\r\n";
  out.append(body);
  // The closing CRLF puts the next boundary line at the start of a line.
  if (!out.ends_with("\r\n")) out += "\r\n";
  for (const auto& file : a.files) {
    // read is called once per file, and a file that yields nothing gets no part.
    std::optional<std::string> data = file.read ? file.read() : std::nullopt;
    if (!data) continue;
    std::string name = safeAttachName(file.name);
    out += "--" + boundary + "\r\n";
    out += "Content-Type: application/octet-stream; " + NameParam("name", name) + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment; " + NameParam("filename", name) + "\r\n\r\n";
    out += base::EncodeBase64Lines(*data, 76);
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace

std::string mimeAttachFiles(std::string_view rfc822, const Attachments& a, bool labelled) {
  // With no files, the input comes back untouched, MIME fields included.
  if (a.files.empty()) return std::string(rfc822);
  if (labelled) return labelledAttachFiles(rfc822, a);
  HeadersBody hb = splitHeadersBody(rfc822);

  std::vector<std::string_view> kept;
  std::string subject;
  std::string_view hdr = hb.hdr;
  std::size_t pos = 0;
  // The <= lets a last line without a newline be read; empty pieces are skipped.
  while (pos <= hdr.size()) {
    std::size_t nl = hdr.find('\n', pos);
    if (nl == std::string_view::npos) nl = hdr.size();
    std::string_view line = hdr.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    if (hasPrefixFold(line, "Content-Type:") || hasPrefixFold(line, "MIME-Version:") ||
        hasPrefixFold(line, "Content-Transfer-Encoding:"))
      continue;
    if (hasPrefixFold(line, "Subject:")) {
      subject = base::Trim(line.substr(8));
      continue;
    }
    kept.push_back(line);
  }
  // namesDir may be unset, so it is tested before it is called.
  if (subject.empty() || (a.namesDir && a.namesDir(subject)))
    subject = a.files.size() == 1 ? a.files[0].name : "File attach";

  const std::string& boundary = a.boundary;
  std::string out;
  for (auto line : kept) {
    out.append(line);
    out += "\r\n";
  }
  out += "Subject: " + subject + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  out += "--" + boundary + "\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: 8bit\r\n\r\n";
  // The body's LF endings become CRLF to match the header lines written above.
  std::string body = base::ToCRLF(hb.body, base::LineEnds::kLF);
  out += body;
  if (body.size() < 2 || body.compare(body.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  for (const auto& file : a.files) {
    std::optional<std::string> data = file.read ? file.read() : std::nullopt;
    if (!data) continue;
    std::string name = safeAttachName(file.name);
    out += "--" + boundary + "\r\n";
    out += "Content-Type: application/octet-stream; name=\"" + name + "\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n";
    out += base::EncodeBase64Lines(*data, 76);
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace quorvin::mime
