#include "mime/mime.h"

#include <cstring>
#include <optional>

#include "base/base64.h"
#include "base/text.h"
#include "mime/charset.h"
#include "mime/message.h"
#include "mime/multipart.h"
#include "mime/transfer.h"

namespace quorvin::mime {
namespace {

// Multipart levels deeper than this are not walked (their parts are
// dropped): nesting costs stack and a copy of the data per level, and no
// mail program nests anywhere near this deep.
constexpr int kMaxDepth = 50;

// The decoded data, or nothing when the encoding leaves the data as it is
// (unknown encoding, or data that does not decode).
std::optional<std::string> decodeIfEncoded(std::string_view enc, std::string_view data) {
  std::string e = base::AsciiLower(base::Trim(enc));
  if (e == "base64") return base::DecodeBase64(data);  // blanks and line ends are skipped there
  if (e == "quoted-printable") {
    QPResult r = DecodeQuotedPrintable(data);
    if (r.ok) return std::move(r.data);
  }
  return std::nullopt;
}

// Converts line ends to LF up to the first empty line. With wantBody the
// rest is converted too. Returns whether an empty line was found.
bool splitLF(std::string_view raw, std::string& hdr, std::string* body) {
  hdr.clear();
  std::size_t i = 0, n = raw.size();
  for (; i < n; ++i) {
    char c = raw[i];
    if (c == '\r') {
      if (i + 1 < n && raw[i + 1] == '\n') ++i;
      c = '\n';
    }
    if (c == '\n' && !hdr.empty() && hdr.back() == '\n') {
      hdr.pop_back();
      if (body) {
        std::string_view rest = raw.substr(i + 1);
        body->clear();
        body->reserve(rest.size());
        for (std::size_t k = 0; k < rest.size(); ++k) {
          if (rest[k] == '\r') {
            if (k + 1 < rest.size() && rest[k + 1] == '\n') ++k;
            *body += '\n';
          } else {
            *body += rest[k];
          }
        }
      }
      return true;
    }
    hdr += c;
  }
  if (body) body->clear();
  return false;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }

// A file-name parameter as UTF-8 text: an extended value (RFC 2231) is
// converted from the charset it names, a plain one has its encoded words
// (RFC 2047, which many mail programs put inside quoted names) decoded.
// Bytes that do not convert are kept as they came.
std::string nameParam(const MediaType& mt, const std::string& key) {
  auto it = mt.params.find(key);
  if (it == mt.params.end()) return "";
  if (auto cs = mt.charsets.find(key); cs != mt.charsets.end()) {
    if (auto text = toUTF8(cs->second, it->second)) return std::move(*text);
    return it->second;
  }
  return decodeEncodedWords(it->second);
}

// The Content-Type parameters with the "name" parameter as text.
MediaParams withTextName(const MediaType& mt) {
  MediaParams p = mt.params;
  if (auto it = p.find("name"); it != p.end()) it->second = nameParam(mt, "name");
  return p;
}

// A drive letter and its colon at the start ("C:"). The platform layer has
// the same test, but mime uses nothing from the platform.
bool startsWithDrive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

// The last path element the way file names are cleaned: backslashes and
// slashes separate, trailing ones are dropped, a drive letter ("C:") or a
// share prefix ("//host/share") goes, and "/" stands for nothing left.
std::string pathBase(std::string_view s) {
  std::string p(s);
  for (char& c : p)
    if (c == '\\') c = '/';
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::size_t vol = 0;
  if (startsWithDrive(p)) {
    vol = 2;
  } else if (p.starts_with("//")) {
    // The host and share names belong to the volume.
    int slashes = 0;
    vol = p.size();
    for (std::size_t i = 2; i < p.size(); ++i)
      if (p[i] == '/' && ++slashes == 2) {
        vol = i;
        break;
      }
  }
  p.erase(0, vol);
  if (std::size_t slash = p.rfind('/'); slash != std::string::npos) p.erase(0, slash + 1);
  if (p.empty()) return "/";
  return p;
}

WalkResult walk(std::string_view body, std::string_view boundary, int depth) {
  WalkResult w;
  if (boundary.empty()) {
    w.text = std::string(body);
    return w;
  }
  MultipartReader mr(body, std::string(boundary));
  std::string plain;
  std::vector<std::string> texts;
  while (auto part = mr.NextPart()) {
    if (part->damaged) {
      // Nothing of its header can be trusted, its type and encoding least:
      // the body is kept as it stands, as a file.
      ++w.damaged;
      if (!base::Trim(part->raw).empty())
        w.files.push_back(mimeFile{sniffAttachName("", "", part->raw), "", std::string(part->raw)});
      continue;
    }
    std::string owned;
    std::string_view decoded = part->raw;
    if (part->quotedPrintable) {
      owned = DecodeQuotedPrintable(part->raw).data;
      decoded = owned;
    } else if (auto d = decodeIfEncoded(part->header.Get("Content-Transfer-Encoding"), part->raw)) {
      owned = std::move(*d);
      decoded = owned;
    }
    MediaType mt = ParseMediaType(part->header.Get("Content-Type"));
    const std::string& media = mt.type;

    std::string fn = headerFileName(part->header, mt);

    if (StartsWith(media, "multipart/")) {
      if (depth >= kMaxDepth) continue;
      auto b = mt.params.find("boundary");
      WalkResult inner = walk(decoded, b == mt.params.end() ? std::string_view() : std::string_view(b->second), depth + 1);
      if (!inner.text.empty()) texts.push_back(std::move(inner.text));
      for (auto& f : inner.files) w.files.push_back(std::move(f));
      w.damaged += inner.damaged;
    } else if (isBinaryAttachPart(media, fn)) {
      std::string name = sniffAttachName(media, fn, decoded);
      std::string data = owned.empty() ? std::string(decoded) : std::move(owned);
      w.files.push_back(mimeFile{std::move(name), media, std::move(data)});
    } else if (media.empty() || StartsWith(media, "text/plain")) {
      if (plain.empty()) plain = std::string(decoded);
    } else if (StartsWith(media, "text/")) {
      texts.emplace_back(decoded);
    }
  }
  if (!plain.empty()) {
    w.text = std::move(plain);
  } else {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) w.text += "\r\n";
      w.text += texts[i];
    }
  }
  return w;
}

}  // namespace

std::string stripWS(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
  return out;
}

std::string decodeTransfer(std::string_view enc, std::string_view data) {
  if (auto d = decodeIfEncoded(enc, data)) return std::move(*d);
  return std::string(data);
}

HeadersBody splitHeadersBody(std::string_view raw) {
  HeadersBody hb;
  splitLF(raw, hb.hdr, &hb.body);
  return hb;
}

std::string partFileName(std::string_view disp, const MediaParams& params) {
  if (!disp.empty()) {
    MediaType d = ParseMediaType(disp);
    if (d.ok)
      if (std::string f = nameParam(d, "filename"); !f.empty()) return f;
  }
  if (auto it = params.find("name"); it != params.end() && !it->second.empty()) return it->second;
  return "";
}

bool isBinaryAttachPart(std::string_view media, std::string_view fn) {
  if (!base::Trim(fn).empty()) return true;
  std::string low = base::AsciiLower(base::Trim(media));
  if (low.empty() || low.starts_with("text/plain") || low.starts_with("text/html")) return false;
  if (low.starts_with("multipart/")) return false;
  for (std::string_view p : {"image/", "audio/", "video/", "application/", "model/"})
    if (low.starts_with(p)) return true;
  return false;
}

std::string safeAttachName(std::string_view name) {
  std::string b = base::Trim(pathBase(name));
  // A drive letter can also stand at the start of the last element
  // ("dir/C:x"); it goes too, so that cleaning a cleaned name changes nothing.
  while (startsWithDrive(b))
    b = base::Trim(std::string_view(b).substr(2));
  if (b.empty() || b == "." || b == ".." || b == "/") return "attach.bin";
  // A control character in a file name (a line break, or a 0 byte that
  // would end the name for the system) becomes '_'.
  for (char& c : b)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return b;
}

bool genericAttachName(std::string_view name) {
  std::string n = base::AsciiLower(base::Trim(name));
  if (n.empty()) return true;
  if (n.starts_with("attach.")) return true;
  std::size_t elem = n.find_last_of("/\\");
  std::size_t start = elem == std::string::npos ? 0 : elem + 1;
  std::size_t dot = n.rfind('.');
  std::string_view ext;
  if (dot != std::string::npos && dot >= start) ext = std::string_view(n).substr(dot);
  if (ext == ".tmp" || ext == ".bin" || ext == ".dat") return true;
  std::string_view base = std::string_view(n).substr(0, n.size() - ext.size());
  if (base.size() < 3) return false;
  return base.starts_with("att") && base.size() <= 8;
}

std::string defaultAttachName(std::string_view media, std::string_view fn) {
  if (!base::Trim(fn).empty()) return safeAttachName(fn);
  std::string m = base::AsciiLower(media);
  std::size_t slash = m.find('/');
  if (slash == std::string::npos) return "attach.bin";
  std::string sub = m.substr(slash + 1);
  if (std::size_t cut = sub.find_first_of(";+"); cut != std::string::npos) sub.resize(cut);
  if (sub == "jpeg") sub = "jpg";
  if (sub == "octet-stream") sub = "bin";
  if (sub.empty()) return "attach.bin";
  for (char c : sub)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "attach.bin";
  return "attach." + sub;
}

std::string sniffAttachName(std::string_view media, std::string_view fn, std::string_view data) {
  std::string name = defaultAttachName(media, fn);
  if (!genericAttachName(name)) return name;
  if (data.size() >= 8 && data.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) return "attach.png";
  if (data.size() <= 2) return name;
  if (data.starts_with("GIF")) return "attach.gif";
  if (data.starts_with("\xFF\xD8\xFF")) return "attach.jpg";
  return name;
}

WalkResult walkMultipart(std::string_view body, std::string_view boundary) { return walk(body, boundary, 0); }

std::string headerFileName(const Header& h, const MediaType& ct) {
  MediaType disp = ParseMediaType(h.Get("Content-Disposition"));
  if (disp.ok)
    if (std::string f = nameParam(disp, "filename"); !f.empty()) return pathBase(f);
  return nameParam(ct, "name");
}

ParsedMIME parseMIME(std::string_view raw) {
  ParsedMIME r;
  auto unchanged = [&] {
    r.out = std::string(raw);
    r.files.clear();
    return r;
  };
  std::string norm = base::ToCRLF(raw, base::LineEnds::kAny);
  auto msg = ReadMessage(norm);
  if (!msg) return unchanged();
  MediaType ct = ParseMediaType(msg->header.Get("Content-Type"));
  if (!ct.ok || ct.type.empty()) return unchanged();

  std::string hdr;
  splitLF(raw, hdr, nullptr);
  if (ct.type.starts_with("multipart/")) {
    auto b = ct.params.find("boundary");
    WalkResult w = walkMultipart(msg->body, b == ct.params.end() ? std::string_view() : std::string_view(b->second));
    r.out = base::ToCRLF(hdr, base::LineEnds::kAny) + "\r\n\r\n" + base::ToCRLF(w.text, base::LineEnds::kAny);
    r.files = std::move(w.files);
    r.damagedParts = w.damaged;
    return r;
  }
  std::string fn = partFileName(msg->header.Get("Content-Disposition"), withTextName(ct));
  if (!isBinaryAttachPart(ct.type, fn)) return unchanged();
  std::string data = decodeTransfer(msg->header.Get("Content-Transfer-Encoding"), msg->body);
  r.out = base::ToCRLF(hdr, base::LineEnds::kAny) + "\r\n\r\n";
  std::string name = sniffAttachName(ct.type, fn, data);
  r.files.push_back(mimeFile{std::move(name), ct.type, std::move(data)});
  return r;
}

}  // namespace quorvin::mime
