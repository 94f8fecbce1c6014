#include "mime/attach_build.h"

#include <fmt/format.h>

#include "base/text.h"
#include "mime/mime.h"
#include "mime/rfc822.h"
#include "mime/transfer.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace quorvin::mime {

std::string lfToCRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool isAttachDirSubject(std::string_view s) {
  std::string d = base::Trim(s);
  while (!d.empty() && (d.back() == '\\' || d.back() == '/')) d.pop_back();
  if (d.empty()) return false;
  auto st = platform::Stat(d);
  return st && st->is_dir;
}

std::string mimeAttachFiles(std::string_view rfc822, const std::vector<std::string>& paths) {
  if (paths.empty()) return std::string(rfc822);
  HeadersBody hb = splitHeadersBody(rfc822);

  std::vector<std::string_view> kept;
  std::string subject;
  std::string_view hdr = hb.hdr;
  std::size_t pos = 0;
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
  if (subject.empty() || isAttachDirSubject(subject))
    subject = paths.size() == 1 ? platform::BaseName(paths[0]) : "File attach";

  std::string boundary = fmt::format("Tarvik-{}", platform::NowNanos());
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
  std::string body = lfToCRLF(hb.body);
  out += body;
  if (body.size() < 2 || body.compare(body.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  for (const auto& path : paths) {
    auto data = platform::ReadFile(path);
    if (!data) continue;
    std::string name = safeAttachName(platform::BaseName(path));
    out += "--" + boundary + "\r\n";
    out += "Content-Type: application/octet-stream; name=\"" + name + "\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n";
    out += EncodeBase64Lines(*data, 76);
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace quorvin::mime
