#include "mime/multipart.h"

#include <algorithm>

#include "base/text.h"
#include "mime/transfer.h"

namespace quorvin::mime {

std::string Part::Data() const {
  if (quotedPrintable) return DecodeQuotedPrintable(raw).data;
  return std::string(raw);
}

MultipartReader::MultipartReader(std::string_view body, std::string boundary)
    : body_(body), dashBoundary_("--" + boundary), nlDashBoundary_("\r\n--" + boundary) {}

bool MultipartReader::ReadLine(std::string_view& line) {
  std::size_t nl = body_.find('\n', pos_);
  if (nl == std::string_view::npos) {
    line = body_.substr(std::min(pos_, body_.size()));
    pos_ = body_.size();
    return false;
  }
  line = body_.substr(pos_, nl + 1 - pos_);
  pos_ = nl + 1;
  return true;
}

namespace {
std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  return s;
}
}  // namespace

bool MultipartReader::IsDelimiterLine(std::string_view line) {
  if (!line.starts_with(dashBoundary_)) return false;
  std::string_view rest = SkipBlanks(line.substr(dashBoundary_.size()));
  // Bodies written with bare LF line ends show it on their first delimiter.
  if (partsRead_ == 0 && rest == "\n" && nl_ == "\r\n") {
    nl_ = "\n";
    nlDashBoundary_.erase(0, 1);
  }
  return rest == nl_;
}

bool MultipartReader::IsFinalLine(std::string_view line) const {
  if (!line.starts_with(dashBoundary_) || !line.substr(dashBoundary_.size()).starts_with("--")) return false;
  std::string_view rest = SkipBlanks(line.substr(dashBoundary_.size() + 2));
  return rest.empty() || rest == nl_;
}

namespace {
// Whether the delimiter text at the start of buf (prefixLen bytes) really
// ends the part: a blank, tab, CR, LF, "--" or the end of the text after it.
bool DelimiterEnds(std::string_view buf, std::size_t prefixLen) {
  if (buf.size() == prefixLen) return true;
  char c = buf[prefixLen];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
  return c == '-' && buf.size() > prefixLen + 1 && buf[prefixLen + 1] == '-';
}
}  // namespace

// Length of the part body at the start of data.
std::size_t MultipartReader::ScanBody(std::string_view data) const {
  std::size_t from = 0;
  if (data.starts_with(dashBoundary_)) {
    // A delimiter right after the part header: the body is empty.
    if (DelimiterEnds(data, dashBoundary_.size())) return 0;
    from = dashBoundary_.size();
  } else if (std::string_view(dashBoundary_).starts_with(data)) {
    return 0;
  }
  for (;;) {
    std::size_t i = data.find(nlDashBoundary_, from);
    if (i == std::string_view::npos) break;
    if (DelimiterEnds(data.substr(i), nlDashBoundary_.size())) return i;
    from = i + nlDashBoundary_.size();
  }
  // The text ends without a delimiter. A last piece that could be the start
  // of one is not part of the body.
  std::size_t j = data.rfind(nlDashBoundary_[0]);
  if (j != std::string_view::npos && j >= from && std::string_view(nlDashBoundary_).starts_with(data.substr(j)))
    return j;
  return data.size();
}

Part MultipartReader::Damaged(std::size_t start) {
  // The part runs to the next delimiter; its body starts after its first
  // empty line.
  std::string_view whole = body_.substr(start);
  whole = whole.substr(0, ScanBody(whole));
  Part p;
  p.damaged = true;
  p.raw = whole.substr(whole.size());  // empty, at the part's end, when it has no empty line
  for (std::size_t at = 0; at < whole.size();) {
    std::size_t nl = whole.find('\n', at);
    if (nl == std::string_view::npos) break;
    std::string_view l = whole.substr(at, nl - at);
    if (l.empty() || l == "\r") {
      p.raw = whole.substr(nl + 1);
      break;
    }
    at = nl + 1;
  }
  pos_ = start + whole.size();
  return p;
}

std::optional<Part> MultipartReader::NextPart() {
  if (done_) return std::nullopt;
  auto stop = [&](std::string why) -> std::optional<Part> {
    done_ = true;
    err_ = std::move(why);
    return std::nullopt;
  };
  if (dashBoundary_ == "--") return stop("multipart: boundary is empty");
  bool expectNewPart = false;
  for (;;) {
    std::string_view line;
    bool complete = ReadLine(line);
    if (!complete && IsFinalLine(line)) return stop("");
    if (!complete) return stop("multipart: unexpected end of body");
    if (IsDelimiterLine(line)) {
      ++partsRead_;
      const std::size_t start = pos_;
      auto h = ReadHeader(body_, pos_);
      if (!h) return Damaged(start);
      if (h->eof) return stop("multipart: unexpected end of part header");
      Part p;
      p.header = std::move(h->header);
      std::string_view data = body_.substr(pos_);
      p.raw = data.substr(0, ScanBody(data));
      pos_ += p.raw.size();
      if (base::EqualFold(p.header.Get("Content-Transfer-Encoding"), "quoted-printable")) {
        p.header.Del("Content-Transfer-Encoding");
        p.quotedPrintable = true;
      }
      return p;
    }
    if (IsFinalLine(line)) return stop("");
    if (expectNewPart) return stop("multipart: expecting a new part");
    if (partsRead_ == 0) continue;  // preamble
    if (line == nl_) {
      expectNewPart = true;  // the line end that belongs to the next delimiter
      continue;
    }
    return stop("multipart: unexpected line between parts");
  }
}

}  // namespace quorvin::mime
